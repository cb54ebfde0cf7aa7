<?php
// Runs on the device's PHP (7.0 or later) behind the request prefix: reads the
// certificate manager and HAProxy settings, or replaces one certificate under
// a journal and restores it when anything after the write fails. Prints one
// result line and nothing else.

ini_set('display_errors', '0');
error_reporting(E_ALL & ~E_NOTICE & ~E_WARNING & ~E_DEPRECATED & ~E_STRICT);

class BrisvalFailure extends Exception {
	public $reason;
	public $extra;
	public function __construct($reason, $message, $extra = array()) {
		parent::__construct($message);
		$this->reason = $reason;
		$this->extra = $extra;
	}
}

define('BRISVAL_PROTOCOL', 1);
define('BRISVAL_MAX_PEM', 65536);
define('BRISVAL_BACKUPS_KEPT', 5);
define('BRISVAL_MIN_FREE', 5242880);
// Bounded so that a run the agent gave up on cannot finish much later.
define('BRISVAL_LOCK_WAIT', 60);
define('BRISVAL_RUN_LIMIT', 30);

$BRISVAL_ANSWERED = false;
$BRISVAL_PENDING = null;
if (!isset($BRISVAL_DIR)) {
	$BRISVAL_DIR = '/root/brisval';
}

function brisval_path($path) {
	return (defined('BRISVAL_SYSROOT') ? BRISVAL_SYSROOT : '') . $path;
}

function brisval_fail($reason, $message, $extra = array()) {
	throw new BrisvalFailure($reason, $message, $extra);
}

function brisval_list($value) {
	if (!is_array($value)) {
		return array();
	}
	if (isset($value['name']) || isset($value['refid'])) {
		return array($value);
	}
	return array_values($value);
}

function brisval_utf8($text) {
	return preg_match('//u', $text) === 1;
}

function brisval_cut($text, $max) {
	$text = substr((string)$text, 0, $max);
	while ($text !== '' && !brisval_utf8($text)) {
		$text = substr($text, 0, -1);
	}
	return $text;
}

function brisval_safe($value) {
	if (is_string($value)) {
		return brisval_utf8($value) ? $value : preg_replace('/[^\x20-\x7E]/', '?', $value);
	}
	if (is_array($value)) {
		$out = array();
		foreach ($value as $k => $v) {
			$out[is_string($k) ? brisval_safe($k) : $k] = brisval_safe($v);
		}
		return $out;
	}
	if (is_object($value)) {
		return (object)brisval_safe((array)$value);
	}
	return $value;
}

function brisval_emit($result) {
	$GLOBALS['BRISVAL_ANSWERED'] = true;
	$json = json_encode(brisval_safe($result), JSON_UNESCAPED_SLASHES);
	if ($json === false) {
		$json = json_encode(array('ok' => false, 'protocol' => BRISVAL_PROTOCOL,
			'reason' => 'pfsense_protocol', 'message' => 'result could not be encoded',
			'details' => new stdClass()));
	}
	echo "\nBRISVAL-RESULT:" . $json . "\n";
}

function brisval_failure_answer($f) {
	return array('ok' => false, 'protocol' => BRISVAL_PROTOCOL, 'reason' => $f->reason,
		'message' => $f->getMessage(), 'details' => (object)$f->extra);
}

function brisval_main($encoded) {
	$GLOBALS['BRISVAL_ANSWERED'] = false;
	$GLOBALS['BRISVAL_PENDING'] = null;
	try {
		$raw = base64_decode((string)$encoded, true);
		$request = $raw === false ? null : json_decode($raw, true);
		if (!is_array($request) || !isset($request['v']) || !is_scalar($request['v']) ||
			intval($request['v']) !== 1) {
			brisval_fail('pfsense_protocol', 'unsupported request');
		}
		$action = isset($request['action']) ? $request['action'] : '';
		if ($action === 'inventory') {
			$data = brisval_inventory();
		} elseif ($action === 'deploy') {
			$data = brisval_deploy($request);
		} else {
			brisval_fail('pfsense_protocol', 'unknown action');
		}
		brisval_emit(array('ok' => true, 'protocol' => BRISVAL_PROTOCOL, 'data' => $data));
	} catch (BrisvalFailure $f) {
		brisval_emit(brisval_failure_answer($f));
	} catch (Throwable $e) {
		brisval_emit(array('ok' => false, 'protocol' => BRISVAL_PROTOCOL,
			'reason' => 'pfsense_apply_failed', 'message' => 'unexpected ' . get_class($e)));
	}
}

// --- directories, lock, private files ---

function brisval_ensure_dirs() {
	$dir = $GLOBALS['BRISVAL_DIR'];
	foreach (array($dir, $dir . '/backups') as $path) {
		if (is_link($path)) {
			brisval_fail('pfsense_apply_failed', $path . ' is a symlink');
		}
		if (!is_dir($path) && !@mkdir($path, 0700, true) && !is_dir($path)) {
			brisval_fail('pfsense_apply_failed', 'cannot create ' . $path);
		}
		if (is_link($path)) {
			brisval_fail('pfsense_apply_failed', $path . ' is a symlink');
		}
		@chmod($path, 0700);
	}
	return $dir;
}

function brisval_dir() {
	$dir = brisval_ensure_dirs();
	$free = @disk_free_space($dir);
	if ($free !== false && $free < BRISVAL_MIN_FREE) {
		brisval_fail('pfsense_apply_failed', 'not enough free disk space under ' . $dir);
	}
	return $dir;
}

function brisval_lock($exclusive) {
	$path = brisval_ensure_dirs() . '/device.lock';
	if (is_link($path)) {
		brisval_fail('pfsense_apply_failed', 'device lock is a symlink');
	}
	$fh = @fopen($path, 'ce');
	if ($fh === false) {
		$fh = @fopen($path, 'c');
	}
	if ($fh === false) {
		brisval_fail('pfsense_apply_failed', 'cannot take the device lock');
	}
	$until = time() + BRISVAL_LOCK_WAIT;
	while (!flock($fh, ($exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB)) {
		if (time() >= $until) {
			fclose($fh);
			brisval_fail('pfsense_apply_failed', 'cannot take the device lock');
		}
		usleep(200000);
	}
	return $fh;
}

function brisval_unlock($fh) {
	flock($fh, LOCK_UN);
	fclose($fh);
}

function brisval_write_private($path, $data) {
	$tmp = $path . '.tmp';
	$mask = umask(077);
	$ok = @file_put_contents($tmp, $data) === strlen($data) && @chmod($tmp, 0600) &&
		@rename($tmp, $path);
	umask($mask);
	if (!$ok) {
		@unlink($tmp);
		brisval_fail('pfsense_apply_failed', 'cannot write ' . basename($path));
	}
}

// Runs a program with its output discarded; false when it fails or overruns.
function brisval_run($argv) {
	$cmd = implode(' ', array_map('escapeshellarg', $argv));
	$proc = @proc_open($cmd, array(0 => array('file', '/dev/null', 'r'),
		1 => array('file', '/dev/null', 'w'), 2 => array('file', '/dev/null', 'w')), $pipes);
	if (!is_resource($proc)) {
		return false;
	}
	$until = microtime(true) + BRISVAL_RUN_LIMIT;
	for (;;) {
		$st = proc_get_status($proc);
		if (!$st['running']) {
			proc_close($proc);
			return $st['exitcode'] === 0;
		}
		if (microtime(true) >= $until) {
			proc_terminate($proc, 9);
			proc_close($proc);
			return false;
		}
		usleep(50000);
	}
}

// --- certificates ---

function brisval_blocks($text) {
	preg_match_all('/-----BEGIN CERTIFICATE-----[A-Za-z0-9+\/=\s]*-----END CERTIFICATE-----/',
		(string)$text, $m);
	return $m[0];
}

function brisval_leaf($text) {
	$blocks = brisval_blocks($text);
	return count($blocks) ? $blocks[0] : '';
}

function brisval_fingerprint($text) {
	$leaf = brisval_leaf($text);
	if ($leaf === '') {
		return '';
	}
	$x = @openssl_x509_read($leaf);
	if ($x === false) {
		return '';
	}
	$fp = @openssl_x509_fingerprint($x, 'sha256');
	return $fp === false ? '' : strtolower($fp);
}

function brisval_dns_names($leaf) {
	$p = @openssl_x509_parse($leaf);
	if (!is_array($p)) {
		return array();
	}
	$names = array();
	if (isset($p['extensions']['subjectAltName'])) {
		foreach (explode(',', $p['extensions']['subjectAltName']) as $entry) {
			$entry = trim($entry);
			if (strncasecmp($entry, 'DNS:', 4) === 0) {
				$names[] = strtolower(substr($entry, 4));
			}
		}
	}
	if (!count($names) && isset($p['subject']['CN'])) {
		$cn = is_array($p['subject']['CN']) ? end($p['subject']['CN']) : $p['subject']['CN'];
		$names[] = strtolower($cn);
	}
	return $names;
}

function brisval_covers($pattern, $name) {
	$pattern = rtrim(strtolower($pattern), '.');
	$name = rtrim(strtolower($name), '.');
	if ($pattern === $name) {
		return true;
	}
	if (substr($pattern, 0, 2) !== '*.') {
		return false;
	}
	$rest = substr($pattern, 2);
	$dot = strpos($name, '.');
	return strpos($rest, '.') !== false && $dot !== false && substr($name, $dot + 1) === $rest;
}

// --- pfSense configuration ---

function &brisval_cert_entry(&$config, $refid) {
	$none = null;
	if (!isset($config['cert']) || !is_array($config['cert'])) {
		return $none;
	}
	if (isset($config['cert']['refid'])) {
		$config['cert'] = array($config['cert']);
	}
	foreach ($config['cert'] as $i => $c) {
		if (is_array($c) && isset($c['refid']) && $c['refid'] === $refid) {
			return $config['cert'][$i];
		}
	}
	return $none;
}

function brisval_reread() {
	global $config;
	$config = parse_config(true);
	return $config;
}

function brisval_revision($config) {
	return isset($config['revision']['time']) ? (string)$config['revision']['time'] : '';
}

function brisval_haproxy_settings() {
	global $config;
	$s = isset($config['installedpackages']['haproxy']) ? $config['installedpackages']['haproxy'] : array();
	return is_array($s) ? $s : array();
}

function brisval_frontends() {
	$s = brisval_haproxy_settings();
	$out = array();
	$items = isset($s['ha_backends']['item']) ? brisval_list($s['ha_backends']['item']) : array();
	foreach ($items as $fe) {
		if (!is_array($fe)) {
			continue;
		}
		$refs = array();
		if (!empty($fe['ssloffloadcert'])) {
			$refs[] = $fe['ssloffloadcert'];
		}
		$extra = isset($fe['ha_certificates']['item']) ? brisval_list($fe['ha_certificates']['item']) : array();
		foreach ($extra as $c) {
			if (is_array($c) && !empty($c['ssl_certificate'])) {
				$refs[] = $c['ssl_certificate'];
			}
		}
		$out[] = array('name' => isset($fe['name']) ? (string)$fe['name'] : '',
			'active' => isset($fe['status']) && $fe['status'] === 'active',
			'refs' => array_values(array_unique($refs)), 'raw' => $fe);
	}
	return $out;
}

function brisval_haproxy_state() {
	global $config;
	$s = brisval_haproxy_settings();
	$version = '';
	$pkgs = isset($config['installedpackages']['package']) ? brisval_list($config['installedpackages']['package']) : array();
	foreach ($pkgs as $p) {
		if (is_array($p) && isset($p['name']) && strpos($p['name'], 'haproxy') === 0) {
			$version = isset($p['version']) ? (string)$p['version'] : '';
		}
	}
	$marker = isset($GLOBALS['d_haproxyconfdirty_path']) ? $GLOBALS['d_haproxyconfdirty_path'] :
		brisval_path('/var/run/haproxy.conf.dirty');
	return array(
		'installed' => function_exists('haproxy_check_and_run'),
		'enabled' => !empty($s['enable']),
		'version' => $version,
		'pendingChanges' => file_exists($marker),
		'transparent' => function_exists('use_transparent_clientip_proxying') && use_transparent_clientip_proxying(),
		'sync' => !empty($s['enablesync']),
		'terminateOnReload' => !empty($s['terminate_on_reload']),
		'marker' => $marker);
}

function brisval_other_uses($refid) {
	$tests = array('is_webgui_cert' => 'webGUI', 'is_openvpn_server_cert' => 'OpenVPN',
		'is_openvpn_client_cert' => 'OpenVPN client', 'is_ipsec_cert' => 'IPsec',
		'is_captiveportal_cert' => 'Captive Portal', 'is_user_cert' => 'User certificate');
	$uses = array();
	foreach ($tests as $fn => $label) {
		if (function_exists($fn) && $fn($refid)) {
			$uses[] = $label;
		}
	}
	$s = brisval_haproxy_settings();
	$pools = array();
	$items = isset($s['ha_pools']['item']) ? brisval_list($s['ha_pools']['item']) : array();
	foreach ($items as $pool) {
		$servers = isset($pool['ha_servers']['item']) ? brisval_list($pool['ha_servers']['item']) : array();
		foreach ($servers as $srv) {
			if (is_array($srv) && isset($srv['ssl-server-clientcert']) && $srv['ssl-server-clientcert'] === $refid) {
				$pools[] = isset($pool['name']) ? (string)$pool['name'] : '';
			}
		}
	}
	if (count($pools)) {
		$uses[] = 'HAProxy backend client certificate (' . implode(', ', array_unique($pools)) . ')';
	}
	return $uses;
}

function brisval_version() {
	$version = trim((string)@file_get_contents(brisval_path('/etc/version')));
	$patch = trim((string)@file_get_contents(brisval_path('/etc/version.patch')));
	if ($patch !== '' && $patch !== '0') {
		$version .= '-p' . $patch;
	}
	return brisval_cut($version, 64);
}

function brisval_unfinished() {
	$out = array();
	foreach ((array)@scandir($GLOBALS['BRISVAL_DIR']) as $name) {
		if (preg_match('/\Atx-([A-Za-z0-9_-]{1,64})\.json\z/', (string)$name, $m)) {
			$out[] = $m[1];
		}
	}
	return $out;
}

// --- inventory ---

function brisval_inventory() {
	$lock = brisval_lock(false);
	try {
		$config = brisval_reread();
		$frontends = brisval_frontends();
		$certs = array();
		$entries = isset($config['cert']) ? brisval_list($config['cert']) : array();
		foreach ($entries as $c) {
			if (!is_array($c) || empty($c['refid'])) {
				continue;
			}
			$uses = array();
			foreach ($frontends as $fe) {
				if (in_array($c['refid'], $fe['refs'], true)) {
					$uses[] = $fe['name'] . ($fe['active'] ? '' : ' (disabled)');
				}
			}
			$certs[] = array('refid' => (string)$c['refid'],
				'descr' => isset($c['descr']) ? (string)$c['descr'] : '',
				'type' => isset($c['type']) ? (string)$c['type'] : '',
				'crt' => isset($c['crt']) ? (string)base64_decode($c['crt']) : '',
				'caref' => isset($c['caref']) ? (string)$c['caref'] : '',
				'haproxy' => $uses, 'otherUses' => brisval_other_uses($c['refid']));
		}
		$haproxy = brisval_haproxy_state();
		unset($haproxy['marker']);
		return array('version' => brisval_version(), 'php' => PHP_VERSION, 'haproxy' => $haproxy,
			'reconcileRequired' => brisval_unfinished(), 'certs' => $certs);
	} finally {
		brisval_unlock($lock);
	}
}

// --- deployment ---

function brisval_check_request($r) {
	foreach (array('refid', 'crt', 'key', 'txid') as $member) {
		if (!isset($r[$member]) || !is_string($r[$member])) {
			brisval_fail('certificate_invalid', 'missing ' . $member);
		}
	}
	if (!preg_match('/\A[A-Za-z0-9_-]{1,64}\z/', $r['refid']) || !preg_match('/\A[a-z0-9]{8,64}\z/', $r['txid'])) {
		brisval_fail('certificate_invalid', 'invalid refid or txid');
	}
	if (strlen($r['crt']) > BRISVAL_MAX_PEM || strlen($r['key']) > BRISVAL_MAX_PEM || brisval_leaf($r['crt']) === '') {
		brisval_fail('certificate_invalid', 'invalid certificate');
	}
	if (!preg_match('/PRIVATE KEY-----/', $r['key'])) {
		brisval_fail('certificate_invalid', 'invalid private key');
	}
	$expect = isset($r['expect']) && is_string($r['expect']) ? $r['expect'] : '';
	if ($expect !== '' && !preg_match('/\A[0-9a-f]{64}\z/', $expect)) {
		brisval_fail('certificate_invalid', 'invalid expected fingerprint');
	}
}

function brisval_check_material($crt, $leaf, $currentCrt) {
	$p = @openssl_x509_parse($leaf);
	if (!is_array($p)) {
		brisval_fail('certificate_invalid', 'certificate unreadable');
	}
	$bc = isset($p['extensions']['basicConstraints']) ? $p['extensions']['basicConstraints'] : '';
	if (stripos($bc, 'CA:TRUE') !== false) {
		brisval_fail('certificate_invalid', 'a CA certificate cannot be deployed as a server certificate');
	}
	$now = time();
	if ($p['validFrom_time_t'] > $now + 60 || $p['validTo_time_t'] <= $now) {
		brisval_fail('certificate_invalid', 'certificate is not yet valid or already expired');
	}
	$blocks = brisval_blocks($crt);
	for ($i = 0; $i + 1 < count($blocks); $i++) {
		$a = @openssl_x509_parse($blocks[$i]);
		$b = @openssl_x509_parse($blocks[$i + 1]);
		if (!is_array($a) || !is_array($b) || $a['issuer'] != $b['subject']) {
			brisval_fail('certificate_invalid', 'intermediate chain is not in issuing order');
		}
	}
	$patterns = brisval_dns_names($leaf);
	$dropped = array();
	$current = brisval_leaf($currentCrt);
	foreach ($current === '' ? array() : brisval_dns_names($current) as $name) {
		$covered = false;
		foreach ($patterns as $pattern) {
			$covered = $covered || brisval_covers($pattern, $name);
		}
		if (!$covered) {
			$dropped[] = $name;
		}
	}
	if (count($dropped)) {
		brisval_fail('pfsense_names_dropped', 'new certificate does not cover ' . implode(', ', $dropped),
			array('names' => $dropped));
	}
}

function brisval_bundle($crt, $key) {
	return implode("\n", brisval_blocks($crt)) . "\n" . $key . "\n";
}

function brisval_loader_check($txid, $crt, $key) {
	if (isset($GLOBALS['BRISVAL_LOADER_CHECK'])) {
		return call_user_func($GLOBALS['BRISVAL_LOADER_CHECK'], brisval_bundle($crt, $key));
	}
	$haproxy = brisval_path('/usr/local/sbin/haproxy');
	if (!is_executable($haproxy)) {
		return true;
	}
	$dir = $GLOBALS['BRISVAL_DIR'] . '/check-' . $txid;
	if (!@mkdir($dir, 0700)) {
		brisval_fail('pfsense_apply_failed', 'cannot create check directory');
	}
	try {
		brisval_write_private($dir . '/bundle.pem', brisval_bundle($crt, $key));
		brisval_write_private($dir . '/check.cfg', "global\n\tmaxconn 10\ndefaults\n\tmode tcp\n" .
			"\ttimeout connect 1s\n\ttimeout client 1s\n\ttimeout server 1s\nfrontend brisval_check\n" .
			"\tbind 127.0.0.1:10443 ssl crt " . $dir . "/bundle.pem\n");
		return brisval_run(array($haproxy, '-c', '-f', $dir . '/check.cfg'));
	} finally {
		// The bundle holds the new private key: it never stays behind.
		@unlink($dir . '/bundle.pem');
		@unlink($dir . '/bundle.pem.tmp');
		@unlink($dir . '/check.cfg');
		@unlink($dir . '/check.cfg.tmp');
		@rmdir($dir);
	}
}

function brisval_test_config() {
	global $g;
	$msg = '';
	$ok = haproxy_check_and_run($msg, false);
	$dir = (isset($g['varetc_path']) ? $g['varetc_path'] : brisval_path('/var/etc')) . '/haproxy_test';
	if (is_dir($dir) && function_exists('rmdir_recursive')) {
		rmdir_recursive($dir);
	}
	return (bool)$ok;
}

function brisval_apply() {
	$msg = '';
	$ok = haproxy_check_and_run($msg, true);
	if ($ok) {
		$state = brisval_haproxy_state();
		@unlink($state['marker']);
	}
	$text = is_array($msg) ? implode(' ', $msg) : (string)$msg;
	return array((bool)$ok, brisval_cut(trim(strip_tags($text)), 300));
}

function brisval_stored_form($crt, $leaf) {
	$issuer = function_exists('cert_get_issuer') ? cert_get_issuer(base64_encode($leaf)) : '';
	$subject = function_exists('cert_get_subject') ? cert_get_subject(base64_encode($leaf)) : '';
	if ($issuer !== '' && $issuer !== $subject && function_exists('lookup_ca_by_subject')) {
		$ca = lookup_ca_by_subject($issuer);
		if (is_array($ca) && !empty($ca['refid'])) {
			return array(base64_encode($leaf . "\n"), $ca['refid']);
		}
	}
	return array(base64_encode(implode("\n", brisval_blocks($crt)) . "\n"), null);
}

function brisval_journal_path($refid) {
	return $GLOBALS['BRISVAL_DIR'] . '/tx-' . $refid . '.json';
}

function brisval_journal($refid, $txid, $old, $new, $stage) {
	brisval_write_private(brisval_journal_path($refid), json_encode(array('txid' => $txid,
		'refid' => $refid, 'oldFingerprint' => $old, 'newFingerprint' => $new, 'stage' => $stage,
		'time' => time())));
}

function brisval_write_backup($entry, $refid, $txid) {
	$dir = $GLOBALS['BRISVAL_DIR'] . '/backups';
	$backup = array('refid' => $refid, 'txid' => $txid, 'time' => time(),
		'crt' => isset($entry['crt']) ? $entry['crt'] : '', 'prv' => isset($entry['prv']) ? $entry['prv'] : '',
		'caref' => isset($entry['caref']) ? $entry['caref'] : null);
	brisval_write_private($dir . '/' . $refid . '.' . date('YmdHis') . '.' . $txid . '.json', json_encode($backup));
	$files = glob($dir . '/' . $refid . '.*.json');
	sort($files);
	while (count($files) > BRISVAL_BACKUPS_KEPT) {
		@unlink(array_shift($files));
	}
	return $backup;
}

function brisval_save($description) {
	global $config;
	$saved = write_config($description);
	return is_array($saved);
}

function brisval_write($r, $current, $new, $leaf, $startConfig) {
	$refid = $r['refid'];
	$entry = brisval_cert_entry($startConfig, $refid);
	$backup = brisval_write_backup($entry, $refid, $r['txid']);
	brisval_journal($refid, $r['txid'], $current, $new, 'prepared');
	$journal = brisval_journal_path($refid);
	try {
		global $config;
		brisval_reread();
		if (brisval_revision($config) !== brisval_revision($startConfig)) {
			brisval_fail('pfsense_config_changed', 'configuration was saved by someone else meanwhile');
		}
		$live = &brisval_cert_entry($config, $refid);
		if ($live === null) {
			brisval_fail('pfsense_refid_not_found', 'certificate disappeared');
		}
		if (brisval_fingerprint(base64_decode(isset($live['crt']) ? $live['crt'] : '')) !== $current) {
			brisval_fail('pfsense_config_changed', 'certificate changed concurrently');
		}
		list($stored, $caref) = brisval_stored_form($r['crt'], $leaf);
		$live['crt'] = $stored;
		$live['prv'] = base64_encode($r['key']);
		if ($caref === null) {
			unset($live['caref']);
		} else {
			$live['caref'] = $caref;
		}
		unset($live);
		if (!brisval_save('Brisval Agent: replaced certificate ' . $refid)) {
			brisval_fail('pfsense_apply_failed', 'write_config failed');
		}
		$after = brisval_reread();
		$saved = brisval_cert_entry($after, $refid);
		if ($saved === null || brisval_fingerprint(base64_decode(isset($saved['crt']) ? $saved['crt'] : '')) !== $new) {
			brisval_fail('pfsense_config_changed', 'the new certificate was not persisted (concurrent configuration change)');
		}
	} catch (Throwable $e) {
		@unlink($journal);
		throw $e;
	}
	try {
		brisval_journal($refid, $r['txid'], $current, $new, 'written');
	} catch (BrisvalFailure $ignored) {
		// The "prepared" journal already marks the transaction as unfinished.
	}
	return $backup;
}

function brisval_probe_targets($refid) {
	$targets = array();
	foreach (brisval_frontends() as $fe) {
		if (!$fe['active'] || !in_array($refid, $fe['refs'], true) || !function_exists('get_frontend_ipport')) {
			continue;
		}
		foreach ((array)get_frontend_ipport($fe['raw'], false) as $l) {
			if (!is_array($l) || empty($l['ssl']) || !isset($l['port']) || !ctype_digit((string)$l['port'])) {
				continue;
			}
			$addr = trim(isset($l['addr']) ? (string)$l['addr'] : '', '[]');
			if ($addr === '' || $addr === '0.0.0.0' || $addr === 'any') {
				$addr = '127.0.0.1';
			} elseif ($addr === '::') {
				$addr = '::1';
			}
			if (filter_var($addr, FILTER_VALIDATE_IP) === false) {
				continue;
			}
			$targets[$addr . ' ' . $l['port']] = array('frontend' => $fe['name'], 'addr' => $addr, 'port' => intval($l['port']));
		}
	}
	return array_values($targets);
}

function brisval_sni($leaf) {
	$mapped = null;
	foreach (brisval_dns_names($leaf) as $name) {
		if (strpos($name, '*') === false) {
			return $name;
		}
		if (substr($name, 0, 2) === '*.') {
			$mapped = 'brisval-check.' . substr($name, 2);
		}
	}
	return $mapped === null ? 'localhost' : $mapped;
}

function brisval_tls_probe($addr, $port, $sni) {
	if (isset($GLOBALS['BRISVAL_TLS_PROBE'])) {
		return call_user_func($GLOBALS['BRISVAL_TLS_PROBE'], $addr, $port, $sni);
	}
	$host = strpos($addr, ':') !== false ? '[' . $addr . ']' : $addr;
	$ctx = stream_context_create(array('ssl' => array('verify_peer' => false,
		'verify_peer_name' => false, 'SNI_enabled' => true, 'peer_name' => $sni,
		'capture_peer_cert' => true)));
	$s = @stream_socket_client('ssl://' . $host . ':' . $port, $errno, $errstr, 5,
		STREAM_CLIENT_CONNECT, $ctx);
	if ($s === false) {
		return '';
	}
	$params = stream_context_get_params($s);
	fclose($s);
	if (!isset($params['options']['ssl']['peer_certificate'])) {
		return '';
	}
	$fp = @openssl_x509_fingerprint($params['options']['ssl']['peer_certificate'], 'sha256');
	return $fp === false ? '' : strtolower($fp);
}

function brisval_probe($refid, $new, $leaf) {
	$targets = brisval_probe_targets($refid);
	$delay = isset($GLOBALS['BRISVAL_PROBE_DELAY']) ? $GLOBALS['BRISVAL_PROBE_DELAY'] : 1;
	$sni = brisval_sni($leaf);
	$probes = array();
	for ($attempt = 0; $attempt < 5 && count($targets); $attempt++) {
		if ($attempt > 0) {
			usleep((int)($delay * 1000000));
		}
		$probes = array();
		foreach ($targets as $t) {
			$fp = brisval_tls_probe($t['addr'], $t['port'], $sni);
			$probes[] = array('frontend' => $t['frontend'], 'addr' => $t['addr'], 'port' => $t['port'],
				'fingerprint' => $fp, 'reachable' => $fp !== '', 'match' => $fp !== '' && $fp === $new);
		}
		if (brisval_verdict($probes) === 'match') {
			break;
		}
	}
	return $probes;
}

function brisval_verdict($probes) {
	$reachable = false;
	foreach ($probes as $p) {
		if ($p['match']) {
			return 'match';
		}
		$reachable = $reachable || $p['reachable'];
	}
	return $reachable ? 'mismatch' : 'unreachable';
}

function brisval_recover($refid, $backup, $new, $reapply, $reported) {
	$GLOBALS['BRISVAL_PENDING'] = null;
	$extra = $reported->extra;
	if ($backup === null) {
		@unlink(brisval_journal_path($refid));
		$extra['rolledBack'] = false;
		throw new BrisvalFailure($reported->reason, $reported->getMessage(), $extra);
	}
	try {
		global $config;
		brisval_reread();
		$live = &brisval_cert_entry($config, $refid);
		if ($live === null) {
			brisval_fail('pfsense_refid_not_found', 'certificate disappeared');
		}
		if (brisval_fingerprint(base64_decode(isset($live['crt']) ? $live['crt'] : '')) !== $new) {
			brisval_fail('pfsense_config_changed', 'certificate changed concurrently');
		}
		$live['crt'] = $backup['crt'];
		$live['prv'] = $backup['prv'];
		if ($backup['caref'] === null) {
			unset($live['caref']);
		} else {
			$live['caref'] = $backup['caref'];
		}
		unset($live);
		if (!brisval_save('Brisval Agent: rolled back certificate ' . $refid)) {
			brisval_fail('pfsense_apply_failed', 'write_config failed');
		}
		if ($reapply) {
			list($ok, $msg) = brisval_apply();
			if (!$ok) {
				brisval_fail('pfsense_reload_failed', 'previous certificate restored in the store but HAProxy reload failed: ' . $msg);
			}
		}
	} catch (Throwable $e) {
		$inner = $e instanceof BrisvalFailure ? $e->getMessage() : 'unexpected ' . get_class($e);
		throw new BrisvalFailure('pfsense_rollback_failed', $reported->getMessage() . '; rollback failed: ' . $inner, $reported->extra);
	}
	@unlink(brisval_journal_path($refid));
	$extra['rolledBack'] = true;
	throw new BrisvalFailure($reported->reason, $reported->getMessage(), $extra);
}

function brisval_deploy($r) {
	brisval_check_request($r);
	$lock = brisval_lock(true);
	try {
		return brisval_transaction($r);
	} finally {
		brisval_unlock($lock);
	}
}

function brisval_transaction($r) {
	$refid = $r['refid'];
	$start = $GLOBALS['BRISVAL_START_CONFIG'];
	if (file_exists(brisval_journal_path($refid))) {
		brisval_fail('pfsense_reconcile_required', 'unfinished transaction journal ' . brisval_journal_path($refid));
	}
	$entry = brisval_cert_entry($start, $refid);
	if ($entry === null) {
		brisval_fail('pfsense_refid_not_found', 'refid not found');
	}
	$currentCrt = isset($entry['crt']) ? (string)base64_decode($entry['crt']) : '';
	$current = brisval_fingerprint($currentCrt);
	$leaf = brisval_leaf($r['crt']);
	$new = brisval_fingerprint($leaf);
	if ($new === '' || !@openssl_x509_check_private_key($leaf, $r['key'])) {
		brisval_fail('certificate_invalid', 'certificate unreadable or private key does not match');
	}
	$uses = brisval_other_uses($refid);
	if (count($uses)) {
		brisval_fail('pfsense_shared_cert', 'certificate also used by ' . implode(', ', $uses), array('uses' => $uses));
	}
	$changed = $current !== $new;
	if ($changed) {
		brisval_check_material($r['crt'], $leaf, $currentCrt);
	}
	$expect = isset($r['expect']) && is_string($r['expect']) ? $r['expect'] : '';
	if ($changed && $expect !== '' && $current !== $expect) {
		brisval_fail('pfsense_config_changed', 'certificate was changed since the last scan');
	}
	$state = brisval_haproxy_state();
	$reload = !empty($r['reload']) && $state['installed'] && $state['enabled'];
	if ($reload) {
		if ($state['pendingChanges']) {
			brisval_fail('pfsense_pending_changes', 'HAProxy has unapplied changes');
		}
		if ($state['transparent']) {
			brisval_fail('pfsense_unsafe_apply', 'transparent client IP would reload the firewall');
		}
		if ($changed && !brisval_test_config()) {
			brisval_fail('pfsense_haproxy_config_invalid', 'current HAProxy configuration does not pass haproxy -c');
		}
	}
	if ($changed && $state['installed'] && !brisval_loader_check($r['txid'], $r['crt'], $r['key'])) {
		brisval_fail('pfsense_cert_unloadable', 'HAProxy on this pfSense cannot load the new certificate or key');
	}
	$backup = null;
	if ($changed) {
		brisval_dir();
		$backup = brisval_write($r, $current, $new, $leaf, $start);
		$GLOBALS['BRISVAL_PENDING'] = array('refid' => $refid, 'backup' => $backup, 'new' => $new, 'reapply' => false);
	} else {
		$GLOBALS['BRISVAL_PENDING'] = null;
	}
	$applied = false;
	$probes = array();
	try {
		if ($reload && ($changed || !empty($r['forceReload']))) {
			$now = brisval_haproxy_state();
			if ($now['pendingChanges']) {
				brisval_recover($refid, $backup, $new, false, new BrisvalFailure('pfsense_config_changed', 'HAProxy configuration was changed meanwhile; not applying'));
			}
			brisval_mark_reapply();
			list($ok, $msg) = brisval_apply();
			if (!$ok) {
				brisval_recover($refid, $backup, $new, true, new BrisvalFailure('pfsense_reload_failed', 'HAProxy check or reload failed: ' . $msg));
			}
			$applied = true;
		}
		if ($reload) {
			$probes = brisval_probe($refid, $new, $leaf);
			if (brisval_verdict($probes) === 'mismatch' && !$applied) {
				brisval_mark_reapply();
				list($ok, $msg) = brisval_apply();
				$applied = $ok;
				$probes = brisval_probe($refid, $new, $leaf);
			}
			if (count($probes) && brisval_verdict($probes) === 'mismatch') {
				brisval_recover($refid, $backup, $new, $applied, new BrisvalFailure('pfsense_verify_mismatch', 'HAProxy does not serve the new certificate', array('probes' => $probes)));
			}
		}
	} catch (BrisvalFailure $f) {
		throw $f;
	} catch (Throwable $e) {
		brisval_recover($refid, $backup, $new, true, new BrisvalFailure('pfsense_apply_failed', 'unexpected error after the write: ' . get_class($e)));
	}
	$GLOBALS['BRISVAL_PENDING'] = null;
	@unlink(brisval_journal_path($refid));
	global $config;
	$held = brisval_cert_entry($config, $refid);
	return array('changed' => $changed, 'reloaded' => $applied, 'haproxy' => $reload, 'fingerprint' => $new,
		'crt' => $held === null ? '' : (string)base64_decode(isset($held['crt']) ? $held['crt'] : ''),
		'probes' => $probes);
}

function brisval_mark_reapply() {
	if ($GLOBALS['BRISVAL_PENDING'] !== null) {
		$GLOBALS['BRISVAL_PENDING']['reapply'] = true;
	}
}

function brisval_on_shutdown() {
	$p = $GLOBALS['BRISVAL_PENDING'];
	if ($p === null || $GLOBALS['BRISVAL_ANSWERED']) {
		return;
	}
	try {
		brisval_recover($p['refid'], $p['backup'], $p['new'], $p['reapply'], new BrisvalFailure('pfsense_apply_failed', 'aborted after the write'));
	} catch (BrisvalFailure $f) {
		brisval_emit(brisval_failure_answer($f));
	} catch (Throwable $e) {
		brisval_emit(array('ok' => false, 'protocol' => BRISVAL_PROTOCOL, 'reason' => 'pfsense_rollback_failed',
			'message' => 'aborted after the write; rollback failed', 'details' => new stdClass()));
	}
}

// --- start ---

if (!defined('BRISVAL_TEST')) {
	ob_start();
	require_once('globals.inc');
	require_once('functions.inc');
	require_once('config.inc');
	require_once('util.inc');
	require_once('certs.inc');
	if (file_exists(brisval_path('/usr/local/pkg/haproxy/haproxy.inc'))) {
		require_once('haproxy/haproxy.inc');
	}
	ob_end_clean();
	$BRISVAL_DIR = brisval_path('/root/brisval');
	if (function_exists('pcntl_signal')) {
		pcntl_signal(SIGHUP, SIG_IGN);
	}
	ignore_user_abort(true);
	$BRISVAL_START_CONFIG = isset($config) && is_array($config) ? $config : array();
	register_shutdown_function('brisval_on_shutdown');
	brisval_main(isset($BRISVAL_REQUEST) ? $BRISVAL_REQUEST : '');
}
