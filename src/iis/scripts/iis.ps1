# Inspects, creates, removes and re-certifies one https binding of one IIS
# site, adds its HTTP-to-HTTPS redirect rule, or probes whether a certificate
# is in WebHosting with a usable key. Every request value is data:
# it is compared, never evaluated or spliced into a path or a filter. A
# failure is a thrown message (non-zero exit), except that "create" answers
# its own (see the end); a success is one JSON line. Written for Windows
# PowerShell 3.0 on .NET 4.5 (Windows Server 2012) and later; needs no module,
# only the IIS administration assembly. A ServerManager is read-only once it
# has committed, so every path makes all its changes before its one
# CommitChanges() and reads back through a new manager.
param(
  [Parameter(Mandatory = $true)]
  [string]$RequestPath
)

Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$utf8 = New-Object System.Text.UTF8Encoding($false)
$httpParameters = 'HKLM:\SYSTEM\CurrentControlSet\Services\HTTP\Parameters'
# Set once "create" may have changed something: a persisted key, a store,
# the bindings.
$script:changed = $false
$script:importedCert = $false

# The answer goes out as UTF-8 bytes on the standard output stream, whatever
# the console's code page (and with no console at all); nothing follows it.
function Write-Answer([object]$Answer) {
  $json = ConvertTo-Json -InputObject $Answer -Depth 4 -Compress
  $bytes = $script:utf8.GetBytes($json + "`n")
  [Console]::Out.Flush()
  $stdout = [Console]::OpenStandardOutput()
  $stdout.Write($bytes, 0, $bytes.Length)
  $stdout.Flush()
  exit 0
}

function Get-RequestValue([object]$Request, [string]$Name, [object]$Default) {
  $property = $Request.PSObject.Properties[$Name]
  if ($null -eq $property -or $null -eq $property.Value) { return $Default }
  return $property.Value
}

function Assert-Thumbprint([string]$Thumbprint) {
  if ($Thumbprint -notmatch '^[0-9A-Fa-f]{40}$') { throw 'Invalid certificate thumbprint.' }
}

function Test-SameText([string]$A, [string]$B) {
  return [string]::Equals($A, $B, [System.StringComparison]::OrdinalIgnoreCase)
}

function Get-HashText([object]$Binding) {
  $bytes = $Binding.CertificateHash
  if ($null -eq $bytes -or $bytes.Length -eq 0) { return '' }
  return ([System.BitConverter]::ToString($bytes)).Replace('-', '').ToUpperInvariant()
}

function Get-HashBytes([string]$Thumbprint) {
  $bytes = New-Object byte[] 20
  for ($i = 0; $i -lt 20; $i++) {
    $bytes[$i] = [System.Convert]::ToByte($Thumbprint.Substring($i * 2, 2), 16)
  }
  return ,$bytes
}

function New-Manager {
  return New-Object Microsoft.Web.Administration.ServerManager
}

function Get-NamedSite([object]$Manager, [string]$Name) {
  $sites = @($Manager.Sites | Where-Object { [string]$_.Name -ceq $Name })
  if ($sites.Count -ne 1) { throw 'Exactly one existing IIS site is required.' }
  return $sites[0]
}

function Get-StoreCertificate([string]$StoreName, [string]$Thumbprint) {
  $store = New-Object System.Security.Cryptography.X509Certificates.X509Store($StoreName, 'LocalMachine')
  try {
    $store.Open('ReadOnly, OpenExistingOnly')
    $found = $store.Certificates.Find('FindByThumbprint', $Thumbprint, $false)
    if ($found.Count -lt 1) { return $null }
    return $found[0]
  } catch {
    return $null
  } finally {
    $store.Close()
  }
}

# HTTP.sys certificate bindings from its own lists, read only:
# "SslSniBindingInfo" (host:port) or "SslBindingInfo" (IP:port). An entry that
# cannot be read comes out with Readable false, so that one foreign entry
# hides none of the rest and a caller can count it as it must; a list that
# does not exist holds none.
function Get-HttpSysEntries([string]$ListName) {
  $path = $script:httpParameters + '\' + $ListName
  if (-not (Test-Path -LiteralPath $path)) { return }
  $list = Get-Item -LiteralPath $path
  try {
    foreach ($name in $list.GetSubKeyNames()) {
      try {
        $colon = $name.LastIndexOf(':')
        $key = $list.OpenSubKey($name)
        try { $hash = $key.GetValue('SslCertHash') } finally { $key.Close() }
        $thumbprint = ''
        if ($hash -is [byte[]] -and $hash.Length -gt 0) {
          $thumbprint = ([System.BitConverter]::ToString($hash)).Replace('-', '').ToUpperInvariant()
        }
        New-Object PSObject -Property @{
          Host       = $name.Substring(0, $colon)
          Port       = [int]$name.Substring($colon + 1)
          Thumbprint = $thumbprint
          Readable   = $true
        }
      } catch {
        New-Object PSObject -Property @{ Host = ''; Port = 0; Thumbprint = ''; Readable = $false }
      }
    }
  } finally {
    $list.Close()
  }
}

function Add-ToStore([string]$StoreName, [object]$Certificate) {
  $store = New-Object System.Security.Cryptography.X509Certificates.X509Store($StoreName, 'LocalMachine')
  try {
    $store.Open('ReadWrite')
    $store.Add($Certificate)
  } finally {
    $store.Close()
  }
}

# A function's list reaches its caller unrolled; callers wrap it in @() so
# that Count holds under strict mode for none and one alike.
function Get-Leaves([object]$Collection, [string]$Thumbprint) {
  return @($Collection | Where-Object { $_.HasPrivateKey -and (Test-SameText $_.Thumbprint $Thumbprint) })
}

# "The key set does not exist" (NTE_BAD_KEYSET 0x80090016, NTE_NO_KEY
# 0x8009000D) as .NET reports an HRESULT, a signed 32-bit number: the one
# failure to acquire a key that says the key is gone.
$keyMissingCodes = @(-2146893802, -2146893811)

function Test-KeyMissing([System.Exception]$Failure) {
  for ($e = $Failure; $null -ne $e; $e = $e.InnerException) {
    if ($script:keyMissingCodes -contains $e.HResult) { return $true }
  }
  return $false
}

# Any other failure (the key's access list, the key isolation service) says
# nothing about whether the key is there: it fails the run before anything
# is imported again or removed.
function Stop-KeyUnavailable([System.Exception]$Failure) {
  $inner = $Failure
  while ($null -ne $inner.InnerException) { $inner = $inner.InnerException }
  throw ('The private key of the certificate cannot be acquired: ' + ([string]$inner.Message).Trim())
}

# A new object for the same store certificate: X509Certificate2 keeps the
# key object that PrivateKey made once, which answers even after its key
# was deleted.
function Copy-Certificate([object]$Certificate) {
  return New-Object System.Security.Cryptography.X509Certificates.X509Certificate2 -ArgumentList (,$Certificate)
}

# The certificate's private key, or $null when it has none or its key set
# does not exist (an earlier "remove" deleted it, MachineKeys cleaned):
# HasPrivateKey only says that a key is referenced. The extension methods
# of .NET 4.6 reach CNG keys and, for RSA, fall back to CryptoAPI, whose
# failure carries the reason; PrivateKey reaches CryptoAPI keys. A CNG key
# that cannot be opened comes without a reason, so it counts as one that may
# be there.
function Get-UsableKey([object]$Certificate) {
  if ($null -eq $Certificate -or -not $Certificate.HasPrivateKey) { return $null }
  $prefix = 'System.Security.Cryptography.X509Certificates.'
  try {
    $rsa = ($prefix + 'RSACertificateExtensions') -as [type]
    if ($null -ne $rsa) {
      $key = $rsa::GetRSAPrivateKey($Certificate)
      if ($null -ne $key) { return $key }
    }
    $ecdsa = ($prefix + 'ECDsaCertificateExtensions') -as [type]
    if ($null -ne $ecdsa) {
      $key = $ecdsa::GetECDsaPrivateKey($Certificate)
      if ($null -ne $key) { return $key }
    }
    return $Certificate.PrivateKey
  } catch {
    if (Test-KeyMissing $_.Exception) { return $null }
    Stop-KeyUnavailable $_.Exception
  }
}

# The CryptoAPI key of the certificate (an RSACryptoServiceProvider for an
# RSA key), or $null when CryptoAPI does not hold it (a CNG key) or cannot
# open it; Get-UsableKey tells those apart.
function Get-CspKey([object]$Certificate) {
  try {
    $key = (Copy-Certificate $Certificate).PrivateKey
  } catch {
    return $null
  }
  if ($key -is [System.Security.Cryptography.ICspAsymmetricAlgorithm]) { return $key }
  return $null
}

# Deletes a key object's persisted key where it lives: a CryptoAPI container
# through CryptoAPI, a CNG key through CNG, which then says whether the key
# is still there.
function Remove-KeyObject([object]$Key) {
  if ($Key -is [System.Security.Cryptography.ICspAsymmetricAlgorithm]) {
    $Key.PersistKeyInCsp = $false
    $Key.Clear()
    return
  }
  $property = $Key.PSObject.Properties['Key']
  if ($null -eq $property -or -not ($property.Value -is [System.Security.Cryptography.CngKey])) {
    throw 'The private key of the certificate is neither a CryptoAPI nor a CNG key.'
  }
  $cng = $property.Value
  $name = $cng.KeyName
  $provider = $cng.Provider
  $options = [System.Security.Cryptography.CngKeyOpenOptions]::None
  if ($cng.IsMachineKey) { $options = [System.Security.Cryptography.CngKeyOpenOptions]::MachineKey }
  $cng.Delete()
  if ([System.Security.Cryptography.CngKey]::Exists($name, $provider, $options)) {
    throw 'The private key of the certificate is still there after its deletion.'
  }
}

# Whether CryptoAPI still acquires the certificate's key: only "the key set
# does not exist" says that it is gone.
function Test-CspKeyLeft([object]$Certificate) {
  try {
    [void](Copy-Certificate $Certificate).PrivateKey
    return $true
  } catch {
    return -not (Test-KeyMissing $_.Exception)
  }
}

# A certificate taken out of a store keeps its private key on disk; this
# deletes it and makes sure that it can no longer be acquired, or throws, so
# that the certificate stays for a later "remove" to find. A key that
# CryptoAPI holds goes through CryptoAPI: GetRSAPrivateKey opens such a key
# through CNG as well, where deleting it is not documented to remove the
# container.
function Remove-PersistedKey([object]$Certificate) {
  if ($null -eq $Certificate -or -not $Certificate.HasPrivateKey) { return }
  $key = Get-CspKey $Certificate
  if ($null -eq $key) { $key = Get-UsableKey $Certificate }
  if ($null -eq $key) { return }
  $viaCryptoApi = $key -is [System.Security.Cryptography.ICspAsymmetricAlgorithm]
  Remove-KeyObject $key
  if ($viaCryptoApi -and (Test-CspKeyLeft $Certificate)) {
    throw 'The private key of the certificate is still there after its deletion.'
  }
}

# Imports the request's PKCS#12 file: its leaf (exactly one certificate with
# a private key and the requested thumbprint) into the store, every other
# certificate of the chain into the intermediate store "CA". The file is
# checked first with keys that are not persisted and go with Reset(), so a
# refused file leaves no key behind; a leaf already in the store with a key
# that can be acquired is not imported again (each import persists a new key
# file); a failed store change deletes the persisted key. The password comes
# from its own private file, read here through .NET, so that it is never a
# command's parameter or input that logging could record.
function Import-Chain([string]$StoreName, [object]$Request, [string]$Thumbprint) {
  $pfxPath = [string](Get-RequestValue $Request 'pfxPath' '')
  $passwordPath = [string](Get-RequestValue $Request 'passwordPath' '')
  $password = ''
  if ($passwordPath -ne '') { $password = [System.IO.File]::ReadAllText($passwordPath, $script:utf8) }
  $probe = New-Object System.Security.Cryptography.X509Certificates.X509Certificate2Collection
  try {
    $probe.Import($pfxPath, $password, [System.Security.Cryptography.X509Certificates.X509KeyStorageFlags]'MachineKeySet')
    $found = @(Get-Leaves $probe $Thumbprint).Count
  } finally {
    foreach ($certificate in $probe) { $certificate.Reset() }
  }
  if ($found -ne 1) { throw 'Imported PFX did not contain the expected leaf and private key.' }
  $present = Get-StoreCertificate $StoreName $Thumbprint
  if ($null -ne (Get-UsableKey $present)) { return $present }
  # From here on this run imports: the key is persisted by the import itself.
  $script:changed = $true
  $script:importedCert = $true
  $flags = [System.Security.Cryptography.X509Certificates.X509KeyStorageFlags]'MachineKeySet, PersistKeySet'
  $collection = New-Object System.Security.Cryptography.X509Certificates.X509Certificate2Collection
  $collection.Import($pfxPath, $password, $flags)
  $leaves = @(Get-Leaves $collection $Thumbprint)
  if ($leaves.Count -ne 1) { throw 'Imported PFX did not contain the expected leaf and private key.' }
  $leaf = $leaves[0]
  try {
    foreach ($certificate in $collection) {
      if (-not (Test-SameText $certificate.Thumbprint $leaf.Thumbprint)) { Add-ToStore 'CA' $certificate }
    }
    Add-ToStore $StoreName $leaf
  } catch {
    $failure = $_
    try { Remove-PersistedKey $leaf } catch { }
    throw $failure
  }
  return $leaf
}

function Get-HttpsBindings([object]$Site, [string]$Information) {
  return @($Site.Bindings | Where-Object {
      ([string]$_.Protocol -eq 'https') -and (Test-SameText ([string]$_.BindingInformation) $Information)
    })
}

# One change, one commit: the binding is added with its certificate and SNI
# flag in a single step; a new manager reads it back.
function Invoke-Create([object]$Request, [object]$Site, [string]$Information) {
  if (-not ($Request.ip -ceq '*') -or [int]$Request.port -ne 443) {
    throw 'New bindings are created only on *:443.'
  }
  $thumbprint = [string](Get-RequestValue $Request 'thumbprint' '')
  Assert-Thumbprint $thumbprint
  foreach ($other in $script:manager.Sites) {
    if (@(Get-HttpsBindings $other $Information).Count -gt 0) {
      throw 'An https binding for this host name already exists.'
    }
  }
  foreach ($ssl in @(Get-HttpSysEntries 'SslSniBindingInfo')) {
    if ($ssl.Readable -and $ssl.Port -eq 443 -and (Test-SameText $ssl.Host ([string]$Request.domain))) {
      throw 'HTTP.sys already has an SNI certificate binding for this host name.'
    }
  }
  $leaf = Import-Chain 'WebHosting' $Request $thumbprint
  $sni = [Microsoft.Web.Administration.SslFlags]::Sni
  [void]$Site.Bindings.Add($Information, (Get-HashBytes $leaf.Thumbprint), 'WebHosting', $sni)
  $script:changed = $true
  $script:manager.CommitChanges()
  $written = Get-NamedSite (New-Manager) ([string]$Site.Name)
  if (@(Get-HttpsBindings $written $Information).Count -ne 1) {
    throw 'The new https binding was not found after creation.'
  }
  Write-Answer ([ordered]@{ ok = $true; thumbprint = $leaf.Thumbprint.ToUpperInvariant(); importedCert = [bool]$script:importedCert })
}

# Only a binding such as "create" makes is removed: an SNI binding without
# Central Certificate Store (which never has a hash), with the requested
# certificate or, after a commit that failed half-way, none. Any other
# binding of that host is not ours and stays. One commit for the bindings;
# the certificate store and HTTP.sys are read and changed outside the manager
# afterwards. An HTTP.sys entry that cannot be read may use the certificate,
# which then stays.
function Invoke-Remove([object]$Request, [object]$Site, [string]$Information) {
  $thumbprint = [string](Get-RequestValue $Request 'thumbprint' '')
  Assert-Thumbprint $thumbprint
  foreach ($binding in Get-HttpsBindings $Site $Information) {
    $flags = [int]$binding.SslFlags
    if (($flags -band 1) -eq 0 -or ($flags -band 2) -ne 0) { continue }
    $current = Get-HashText $binding
    if ($current -ne '' -and -not (Test-SameText $current $thumbprint)) {
      throw 'The https binding now uses another certificate; refusing to remove it.'
    }
    if ($current -ne '') {
      $binding.CertificateHash = $null
    }
    $Site.Bindings.Remove($binding)
  }
  $script:manager.CommitChanges()
  if ([bool](Get-RequestValue $Request 'removeCertificate' $false)) {
    $entries = @(Get-HttpSysEntries 'SslSniBindingInfo') + @(Get-HttpSysEntries 'SslBindingInfo')
    $inUse = @($entries | Where-Object { -not $_.Readable -or (Test-SameText $_.Thumbprint $thumbprint) }).Count -gt 0
    $cert = Get-StoreCertificate 'WebHosting' $thumbprint
    if (-not $inUse -and $null -ne $cert) {
      # The key goes first and must be gone: should its deletion fail, the
      # certificate stays for a later "remove" to find.
      Remove-PersistedKey $cert
      $store = New-Object System.Security.Cryptography.X509Certificates.X509Store('WebHosting', 'LocalMachine')
      try {
        $store.Open('ReadWrite')
        $store.Remove($cert)
      } finally {
        $store.Close()
      }
    }
  }
  Write-Answer ([ordered]@{ ok = $true; thumbprint = $thumbprint })
}

# Whether the certificate is in WebHosting with a key that can be acquired:
# what "create" would not import again. Read only; asked before "create" so
# that the undo of a "create" that gave no answer knows whether the
# certificate was there before.
function Invoke-Probe([object]$Request) {
  $thumbprint = [string](Get-RequestValue $Request 'thumbprint' '')
  Assert-Thumbprint $thumbprint
  $present = $null -ne (Get-UsableKey (Get-StoreCertificate 'WebHosting' $thumbprint))
  Write-Answer ([ordered]@{ ok = $true; thumbprint = $thumbprint; present = [bool]$present })
}

# One commit, or none when the rule is there already.
function Invoke-Redirect([object]$Request, [string]$SiteName) {
  $ruleName = [string](Get-RequestValue $Request 'ruleName' '')
  if ($ruleName -cnotmatch '^Brisval-HTTPS-[0-9a-f]{16}$') { throw 'Invalid redirect rule name.' }
  $config = $script:manager.GetApplicationHostConfiguration()
  $section = $config.GetSection('system.webServer/rewrite/rules', $SiteName)
  $rules = $section.GetCollection()
  foreach ($existing in $rules) {
    if ([string]$existing['name'] -ceq $ruleName) { Write-Answer ([ordered]@{ ok = $true }) }
  }
  $rule = $rules.CreateElement('rule')
  $rule['name'] = $ruleName
  $rule['stopProcessing'] = $true
  $rule.GetChildElement('match')['url'] = '(.*)'
  $conditions = $rule.GetChildElement('conditions').GetCollection()
  $https = $conditions.CreateElement('add')
  $https['input'] = '{HTTPS}'
  $https['pattern'] = '^OFF$'
  [void]$conditions.Add($https)
  $hostMatch = $conditions.CreateElement('add')
  $hostMatch['input'] = '{HTTP_HOST}'
  $hostMatch['pattern'] = '^' + [regex]::Escape([string]$Request.domain) + '$'
  [void]$conditions.Add($hostMatch)
  $challenge = $conditions.CreateElement('add')
  $challenge['input'] = '{REQUEST_URI}'
  $challenge['pattern'] = '^/\.well-known/acme-challenge/'
  $challenge['negate'] = $true
  [void]$conditions.Add($challenge)
  $redirect = $rule.GetChildElement('action')
  $redirect['type'] = 'Redirect'
  $redirect['url'] = 'https://{HTTP_HOST}/{R:1}'
  $redirect['redirectType'] = 'Permanent'
  [void]$rules.AddAt(0, $rule)
  $script:manager.CommitChanges()
  Write-Answer ([ordered]@{ ok = $true })
}

function Get-StoreName([string]$Name) {
  if (Test-SameText $Name 'My') { return 'My' }
  if (Test-SameText $Name 'WebHosting') { return 'WebHosting' }
  return ''
}

function Get-Fingerprint([object]$Certificate) {
  # The CryptoAPI implementation: the managed one throws under FIPS policy
  # up to .NET 4.7.2.
  $sha = New-Object System.Security.Cryptography.SHA256CryptoServiceProvider
  try {
    $digest = $sha.ComputeHash($Certificate.RawData)
  } finally {
    $sha.Dispose()
  }
  return ([System.BitConverter]::ToString($digest)).Replace('-', '').ToLowerInvariant()
}

# inspect, deploy and rollback work on one existing SNI binding; deploy and
# rollback change its certificate and commit once. A commit that failed
# after HTTP.sys dropped the old entry leaves the binding without any
# certificate: rollback binds the requested one to it from the store the
# request names, as nothing else can be bound over. A binding that holds the
# certificate rollback returns to already (a deploy that never reached it,
# seen when inspect failed) has nothing to undo.
function Invoke-OnBinding([string]$Action, [object]$Request, [object]$Site, [string]$Information) {
  $matching = @(Get-HttpsBindings $Site $Information)
  if ($matching.Count -ne 1) {
    throw 'Exactly one existing HTTPS binding with the requested host name is required.'
  }
  $binding = $matching[0]
  $flags = [int]$binding.SslFlags
  if (($flags -band 1) -eq 0 -or ($flags -band 2) -ne 0) {
    throw 'A host-specific SNI binding without Central Certificate Store is required.'
  }
  $current = Get-HashText $binding
  $storeName = Get-StoreName ([string]$binding.CertificateStoreName)
  $unbound = ($current -eq '') -and ($Action -ceq 'rollback')
  if ($unbound) { $storeName = Get-StoreName ([string](Get-RequestValue $Request 'store' '')) }
  if (($current -eq '' -and -not $unbound) -or $storeName -eq '') {
    throw 'The binding must already use a certificate in LocalMachine/My or LocalMachine/WebHosting.'
  }
  $thumbprint = [string](Get-RequestValue $Request 'thumbprint' '')
  if (-not $unbound) {
    $currentCert = Get-StoreCertificate $storeName $current
    if ($null -eq $currentCert) { throw 'The original certificate is unavailable for rollback.' }
    if ($Action -ceq 'inspect') {
      $fingerprint = Get-Fingerprint $currentCert
      Write-Answer ([ordered]@{ ok = $true; thumbprint = $current; fingerprint = $fingerprint; store = $storeName })
    }
    if ($Action -ceq 'rollback' -and (Test-SameText $current $thumbprint)) {
      Write-Answer ([ordered]@{ ok = $true; thumbprint = $thumbprint; store = $storeName })
    }
    $expected = [string](Get-RequestValue $Request 'expectedThumbprint' '')
    if ($expected -ne '' -and -not (Test-SameText $current $expected)) {
      throw 'The IIS binding changed outside this transaction.'
    }
  }
  if ($Action -ceq 'deploy') {
    Assert-Thumbprint $thumbprint
    $leaf = Import-Chain $storeName $Request $thumbprint
    Set-BindingCertificate $binding $leaf.Thumbprint $storeName
  } elseif ($Action -ceq 'rollback') {
    Assert-Thumbprint $thumbprint
    if ($null -eq (Get-StoreCertificate $storeName $thumbprint)) {
      throw 'Rollback certificate is no longer available.'
    }
    Set-BindingCertificate $binding $thumbprint $storeName
  } else {
    throw 'Unknown local IIS operation.'
  }
  Write-Answer ([ordered]@{ ok = $true; thumbprint = $thumbprint; store = $storeName })
}

function Set-BindingCertificate([object]$Binding, [string]$Thumbprint, [string]$StoreName) {
  $Binding.CertificateHash = Get-HashBytes $Thumbprint
  $Binding.CertificateStoreName = $StoreName
  $script:manager.CommitChanges()
}

# A failure of "create" is answered, not thrown: it says whether anything had
# been changed (and the certificate imported) before it, so that the agent
# undoes only what this run made. Every other action throws its failure.
$action = ''
try {
  $request = Get-Content -LiteralPath $RequestPath -Raw -Encoding UTF8 | ConvertFrom-Json
  $action = [string](Get-RequestValue $request 'action' '')
  Add-Type -LiteralPath (Join-Path $env:windir 'System32\inetsrv\Microsoft.Web.Administration.dll')
  $script:manager = New-Manager

  $siteName = [string](Get-RequestValue $request 'site' '')
  $site = Get-NamedSite $script:manager $siteName
  # IIS keeps an IPv6 address in brackets.
  $ip = [string]$request.ip
  if ($ip.Contains(':')) { $ip = '[' + $ip + ']' }
  $information = [string]::Format('{0}:{1}:{2}', $ip, [int]$request.port, [string]$request.domain)

  if ($action -ceq 'create') { Invoke-Create $request $site $information }
  if ($action -ceq 'remove') { Invoke-Remove $request $site $information }
  if ($action -ceq 'probe') { Invoke-Probe $request }
  if ($action -ceq 'redirect') { Invoke-Redirect $request $siteName }
  Invoke-OnBinding $action $request $site $information
} catch {
  if ($action -ceq 'create') {
    Write-Answer ([ordered]@{
      ok           = $false
      error        = [string]$_.Exception.Message
      changed      = [bool]$script:changed
      importedCert = [bool]($script:changed -and $script:importedCert)
    })
  }
  throw
}
