# Lists every IIS site with its state, physical path and http/https bindings,
# and for each https binding the certificate it uses. Reads only; never
# changes IIS. The answer is one compressed JSON line. Written for Windows
# PowerShell 3.0 on .NET 4.5 (Windows Server 2012) and later.
param(
  [Parameter(Mandatory = $true)]
  [string]$RequestPath
)

Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$utf8 = New-Object System.Text.UTF8Encoding($false)

# The answer goes out as UTF-8 bytes on the standard output stream, whatever
# the console's code page (and with no console at all).
function Write-Answer([object]$Answer) {
  $json = ConvertTo-Json -InputObject $Answer -Depth 6 -Compress
  $bytes = $script:utf8.GetBytes($json + "`n")
  [Console]::Out.Flush()
  $stdout = [Console]::OpenStandardOutput()
  $stdout.Write($bytes, 0, $bytes.Length)
  $stdout.Flush()
}

function Get-RequestValue([object]$Request, [string]$Name) {
  if ($null -eq $Request) { return $null }
  $property = $Request.PSObject.Properties[$Name]
  if ($null -eq $property) { return $null }
  return $property.Value
}

# Whole milliseconds since 1970-01-01 UTC. DateTimeOffset's own conversion
# arrived with .NET 4.6; ticks are there on every version.
function Get-UnixMilliseconds([DateTime]$When) {
  $ticks = [decimal]($When.ToUniversalTime().Ticks - [int64]621355968000000000)
  return [int64][Math]::Floor($ticks / [decimal]10000)
}

function Test-StoreName([string]$Name) {
  return ($Name -eq 'My') -or ($Name -eq 'WebHosting')
}

# The certificates of one LocalMachine store by upper-case thumbprint, read
# once per run; none when the store cannot be opened.
function Get-StoreTable([string]$StoreName) {
  $table = @{}
  $store = New-Object System.Security.Cryptography.X509Certificates.X509Store($StoreName, 'LocalMachine')
  try {
    $store.Open('ReadOnly, OpenExistingOnly')
    foreach ($cert in $store.Certificates) { $table[$cert.Thumbprint.ToUpperInvariant()] = $cert }
  } catch {
    $table = @{}
  } finally {
    $store.Close()
  }
  return $table
}

# The certificate a binding uses, looked up by thumbprint as data.
function Get-BoundCertificate([string]$Hash, [string]$StoreName) {
  if ($Hash -notmatch '^[0-9A-Fa-f]{40}$') { return $null }
  if (-not (Test-StoreName $StoreName)) { return $null }
  return $script:stores[$StoreName][$Hash.ToUpperInvariant()]
}

function Get-BindingEntry([object]$Binding) {
  $protocol = [string]$Binding.Protocol
  $entry = [ordered]@{
    protocol             = $protocol
    bindingInformation   = [string]$Binding.BindingInformation
    sslFlags             = 0
    certificateHash      = ''
    certificateStoreName = ''
    certFound            = $false
    certNotAfter         = [int64]0
    certIssuer           = ''
  }
  if ($protocol -ne 'https') { return $entry }
  # Each read is guarded: one odd binding must not break the inventory.
  try { $entry.sslFlags = [int]$Binding.SslFlags } catch { $entry.sslFlags = 0 }
  try {
    $hashBytes = $Binding.CertificateHash
    if ($null -ne $hashBytes -and $hashBytes.Length -gt 0) {
      $entry.certificateHash = ([System.BitConverter]::ToString($hashBytes)).Replace('-', '').ToUpperInvariant()
    }
  } catch {
    $entry.certificateHash = ''
  }
  try { $entry.certificateStoreName = [string]$Binding.CertificateStoreName } catch { $entry.certificateStoreName = '' }
  $cert = Get-BoundCertificate $entry.certificateHash $entry.certificateStoreName
  if ($null -ne $cert) {
    $entry.certFound = $true
    $entry.certNotAfter = Get-UnixMilliseconds $cert.NotAfter
    $entry.certIssuer = $cert.GetNameInfo([System.Security.Cryptography.X509Certificates.X509NameType]::SimpleName, $true)
  }
  return $entry
}

function Get-SiteEntry([object]$Site) {
  $state = 'Unknown'
  try { $state = [string]$Site.State } catch { $state = 'Unknown' }
  $physicalPath = ''
  try {
    $root = $Site.Applications['/'].VirtualDirectories['/']
    $physicalPath = [Environment]::ExpandEnvironmentVariables([string]$root.PhysicalPath)
  } catch {
    $physicalPath = ''
  }
  $bindings = @()
  foreach ($binding in $Site.Bindings) {
    $protocol = [string]$binding.Protocol
    if ($protocol -ne 'http' -and $protocol -ne 'https') { continue }
    $bindings += ,(Get-BindingEntry $binding)
  }
  return [ordered]@{
    name         = [string]$Site.Name
    id           = [int64]$Site.Id
    state        = $state
    physicalPath = $physicalPath
    bindings     = $bindings
  }
}

$request = Get-Content -LiteralPath $RequestPath -Raw -Encoding UTF8 | ConvertFrom-Json
$action = Get-RequestValue $request 'action'
if (-not ($action -is [string]) -or -not ($action -ceq 'inventory')) {
  throw 'Unknown local IIS inventory operation.'
}

$inetsrv = Join-Path $env:windir 'System32\inetsrv'
$assembly = Join-Path $inetsrv 'Microsoft.Web.Administration.dll'
if (-not (Test-Path -LiteralPath $assembly -PathType Leaf)) {
  Write-Answer ([ordered]@{ installed = $false })
  exit 0
}
Add-Type -LiteralPath $assembly

$version = ''
try {
  $key = Get-ItemProperty -LiteralPath 'HKLM:\SOFTWARE\Microsoft\InetStp' -Name 'VersionString'
  $version = [string]$key.VersionString
} catch {
  $version = ''
}
$rewriteInstalled = Test-Path -LiteralPath (Join-Path $inetsrv 'rewrite.dll') -PathType Leaf

$stores = @{ 'My' = (Get-StoreTable 'My'); 'WebHosting' = (Get-StoreTable 'WebHosting') }
$manager = New-Object Microsoft.Web.Administration.ServerManager
$sites = @()
foreach ($site in $manager.Sites) {
  $sites += ,(Get-SiteEntry $site)
}

Write-Answer ([ordered]@{
  installed        = $true
  version          = $version
  rewriteInstalled = [bool]$rewriteInstalled
  sites            = $sites
})
exit 0
