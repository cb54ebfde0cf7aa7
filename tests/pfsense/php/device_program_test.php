<?php
// Unit tests of the device program, run with php-cli: the program is loaded
// without pfSense's include files and these stand-ins take their place.
// Usage: php device_program_test.php <device_program.php>

define('BRISVAL_TEST', true);
$ROOT = sys_get_temp_dir() . '/brisval-test-' . getmypid() . '-' . mt_rand();
mkdir($ROOT . '/etc', 0700, true);
define('BRISVAL_SYSROOT', $ROOT);
$BRISVAL_DIR = $ROOT . '/root/brisval';
$BRISVAL_PROBE_DELAY = 0;
$d_haproxyconfdirty_path = $ROOT . '/haproxy.conf.dirty';

$STORE = array();
$WRITES = array();
$FAIL_WRITES = array();
$APPLIES = array();
$FAIL_APPLIES = array();
$WEBGUI = '';

function parse_config($parse = false) {
	return $GLOBALS['STORE'];
}
function write_config($desc) {
	global $config;
	$GLOBALS['WRITES'][] = $desc;
	if (in_array(count($GLOBALS['WRITES']), $GLOBALS['FAIL_WRITES'], true)) {
		return false;
	}
	$config['revision'] = array('time' => (string)(1000 + count($GLOBALS['WRITES'])));
	$GLOBALS['STORE'] = $config;
	return $config;
}
function haproxy_check_and_run(&$messages, $reload) {
	$GLOBALS['APPLIES'][] = $reload;
	if (in_array(count($GLOBALS['APPLIES']), $GLOBALS['FAIL_APPLIES'], true)) {
		$messages = '<b>apply failed</b>';
		return false;
	}
	return true;
}
function get_frontend_ipport($frontend, $userfriendly = false) {
	return isset($frontend['listen']) ? $frontend['listen'] : array();
}
function is_webgui_cert($refid) {
	return $refid === $GLOBALS['WEBGUI'];
}

require $argv[1];

$FAILED = 0;
function check($what, $got, $want) {
	if ($got !== $want) {
		$GLOBALS['FAILED']++;
		fwrite(STDERR, "FAIL $what\n  got:  " . var_export($got, true) . "\n  want: " . var_export($want, true) . "\n");
	}
}

function answer($request) {
	ob_start();
	brisval_main(base64_encode(json_encode($request)));
	$out = ob_get_clean();
	$at = strrpos($out, "\nBRISVAL-RESULT:");
	return json_decode(trim(substr($out, $at + 16)), true);
}

function make_cert($names, $days = 90) {
	$key = openssl_pkey_new(array('private_key_type' => OPENSSL_KEYTYPE_EC, 'curve_name' => 'prime256v1'));
	$conf = tempnam(sys_get_temp_dir(), 'brisval-cnf');
	file_put_contents($conf, "[req]\ndistinguished_name=dn\n[dn]\n[ext]\nsubjectAltName=" .
		implode(',', array_map(function ($n) { return 'DNS:' . $n; }, $names)) . "\nbasicConstraints=CA:FALSE\n");
	$csr = openssl_csr_new(array('commonName' => $names[0]), $key, array('config' => $conf, 'digest_alg' => 'sha256'));
	$crt = openssl_csr_sign($csr, null, $key, $days, array('config' => $conf, 'x509_extensions' => 'ext', 'digest_alg' => 'sha256'), mt_rand());
	unlink($conf);
	openssl_x509_export($crt, $pem);
	openssl_pkey_export($key, $keyPem);
	return array('crt' => $pem, 'key' => $keyPem);
}

function reset_device($certs, $frontends = array()) {
	global $STORE, $config, $BRISVAL_START_CONFIG, $WRITES, $FAIL_WRITES, $APPLIES, $FAIL_APPLIES, $BRISVAL_DIR;
	exec('rm -rf ' . escapeshellarg($BRISVAL_DIR));
	$STORE = array('revision' => array('time' => '1'), 'cert' => $certs, 'installedpackages' => array(
		'haproxy' => array('enable' => 'yes', 'ha_backends' => array('item' => $frontends))));
	$config = $STORE;
	$BRISVAL_START_CONFIG = $STORE;
	$WRITES = $FAIL_WRITES = $APPLIES = $FAIL_APPLIES = array();
}

function entry($refid, $pem, $key = '') {
	return array('refid' => $refid, 'descr' => 'd', 'type' => 'server', 'crt' => base64_encode($pem), 'prv' => base64_encode($key));
}

function deploy($refid, $cert, $extra = array()) {
	return answer(array_merge(array('v' => 1, 'action' => 'deploy', 'refid' => $refid,
		'txid' => bin2hex(random_bytes(8)), 'crt' => $cert['crt'], 'key' => $cert['key'],
		'expect' => '', 'reload' => true, 'forceReload' => false), $extra));
}

// --- the frame ---
check('not base64', answer_raw('%%%')['message'], 'unsupported request');
function answer_raw($encoded) {
	ob_start();
	brisval_main($encoded);
	$out = ob_get_clean();
	return json_decode(trim(substr($out, strrpos($out, "\nBRISVAL-RESULT:") + 16)), true);
}
$old = make_cert(array('www.example.test', 'example.test'));
reset_device(array(entry('ref1', $old['crt'], $old['key'])));
check('v as text', answer(array('v' => '1', 'action' => 'inventory'))['ok'], true);
check('v 2', answer(array('v' => 2, 'action' => 'inventory'))['message'], 'unsupported request');
$none = answer(array('v' => 1));
check('no action', array($none['reason'], $none['message']), array('pfsense_protocol', 'unknown action'));
check('cut', brisval_cut("ab\xc3\xa9", 3), 'ab');

// --- inventory ---
reset_device(entry('solo', $old['crt']), array(
	array('name' => 'fe1', 'status' => 'active', 'ssloffloadcert' => 'solo',
		'ha_certificates' => array('item' => array('ssl_certificate' => 'solo')))));
$STORE['cert']['descr'] = "bad \xff descr";
$inv = answer(array('v' => 1, 'action' => 'inventory'));
check('single cert listed', count($inv['data']['certs']), 1);
check('invalid UTF-8', $inv['data']['certs'][0]['descr'], 'bad ? descr');
check('frontend once', $inv['data']['certs'][0]['haproxy'], array('fe1'));
file_put_contents($ROOT . '/etc/version', "2.4.5-RELEASE\n");
file_put_contents($ROOT . '/etc/version.patch', "0\n");
check('patch 0', answer(array('v' => 1, 'action' => 'inventory'))['data']['version'], '2.4.5-RELEASE');
exec('rm -rf ' . escapeshellarg($BRISVAL_DIR));
mkdir($ROOT . '/elsewhere');
symlink($ROOT . '/elsewhere', $BRISVAL_DIR);
$link = answer(array('v' => 1, 'action' => 'inventory'));
check('dir symlink', array($link['reason'], $link['message']), array('pfsense_apply_failed', $BRISVAL_DIR . ' is a symlink'));
unlink($BRISVAL_DIR);

// --- coverage ---
check('wildcard one label', brisval_covers('*.example.test', 'a.example.test'), true);
check('wildcard two labels', brisval_covers('*.example.test', 'a.b.example.test'), false);
check('wildcard bare', brisval_covers('*.test', 'a.test'), false);
check('wildcard text', brisval_covers('*.test', '*.test'), true);
check('trailing dot', brisval_covers('Example.Test.', 'example.test'), true);

// --- deployment ---
$fe = array('name' => 'fe1', 'status' => 'active', 'ssloffloadcert' => 'ref1', 'listen' => array(
	array('addr' => '0.0.0.0', 'port' => '8443', 'ssl' => true),
	array('addr' => 'lan_alias', 'port' => '9443', 'ssl' => true),
	array('addr' => '10.0.0.1', 'port' => '80', 'ssl' => false)));
reset_device(array(entry('ref1', $old['crt'], $old['key'])), array($fe));
$PROBED = array();
$BRISVAL_TLS_PROBE = function ($addr, $port, $sni) use (&$PROBED, &$SERVED) {
	$PROBED[] = "$addr:$port:$sni";
	return $SERVED;
};
$SERVED = brisval_fingerprint($old['crt']);
$BRISVAL_LOADER_CHECK = function ($bundle) { return true; };
$same = deploy('ref1', $old, array('reload' => false));
check('same, no reload', array($same['data']['changed'], $same['data']['reloaded'], $WRITES, $APPLIES),
	array(false, false, array(), array()));
check('same, no backup', count(glob($BRISVAL_DIR . '/backups/*')), 0);
$forced = deploy('ref1', $old, array('forceReload' => true));
check('forced reload', array($forced['data']['changed'], $forced['data']['reloaded'], $WRITES, $APPLIES),
	array(false, true, array(), array(true)));
check('probe targets', $PROBED, array('127.0.0.1:8443:www.example.test'));

$new = make_cert(array('www.example.test', 'example.test'));
$SERVED = '';
$r = deploy('ref1', $new);
check('unreachable counts as verified', array($r['ok'], $r['data']['changed'], count($r['data']['probes'])), array(true, true, 1));
check('stored', base64_decode($STORE['cert'][0]['crt']), trim($new['crt']) . "\n");

$SERVED = brisval_fingerprint($old['crt']);
$BRISVAL_START_CONFIG = $STORE;
$next = make_cert(array('www.example.test', 'example.test'));
$mismatch = deploy('ref1', $next);
check('mismatch', array($mismatch['reason'], $mismatch['details']['rolledBack']), array('pfsense_verify_mismatch', true));
check('mismatch restored', brisval_fingerprint(base64_decode($STORE['cert'][0]['crt'])), brisval_fingerprint($new['crt']));
check('mismatch re-applied', end($APPLIES), true);
check('no journal after rollback', file_exists($BRISVAL_DIR . '/tx-ref1.json'), false);

$dropped = deploy('ref1', make_cert(array('www.example.test')));
check('names dropped', array($dropped['reason'], $dropped['details']['names']), array('pfsense_names_dropped', array('example.test')));

// A failed save during the rollback keeps the journal.
reset_device(array(entry('ref1', $old['crt'], $old['key'])), array($fe));
$FAIL_APPLIES = array(2);  // the first call is the check without apply
$FAIL_WRITES = array(2);
$failed = deploy('ref1', $new);
check('rollback failed', $failed['reason'], 'pfsense_rollback_failed');
check('rollback message', $failed['message'], 'HAProxy check or reload failed: apply failed; rollback failed: write_config failed');
check('journal kept', file_exists($BRISVAL_DIR . '/tx-ref1.json'), true);
check('inventory reports it', answer(array('v' => 1, 'action' => 'inventory'))['data']['reconcileRequired'], array('ref1'));
check('reconcile required', deploy('ref1', $next)['reason'], 'pfsense_reconcile_required');

// Five backups per refid remain.
reset_device(array(entry('ref1', $old['crt'], $old['key'])), array());
for ($i = 0; $i < 7; $i++) {
	$BRISVAL_START_CONFIG = $STORE;
	$ok = deploy('ref1', make_cert(array('www.example.test', 'example.test')), array('reload' => false));
	check("deploy $i", $ok['ok'], true);
}
check('five backups', count(glob($BRISVAL_DIR . '/backups/ref1.*.json')), 5);

// Request checks come before the lock.
$bad = deploy('ref/1', $new);
check('bad refid', array($bad['reason'], $bad['message']), array('certificate_invalid', 'invalid refid or txid'));
check('bad expect', deploy('ref1', $new, array('expect' => 'ABC'))['message'], 'invalid expected fingerprint');
check('no key marker', deploy('ref1', array('crt' => $new['crt'], 'key' => 'junk'))['message'], 'invalid private key');

exec('rm -rf ' . escapeshellarg($ROOT));
if ($FAILED) {
	fwrite(STDERR, "$FAILED failed\n");
	exit(1);
}
echo "ok\n";
