// Brevanthorix malware engine: YARA rules over the user's files. The "threat" meta is the
// name reported; without it the rule's name is.

rule CoinMiner_Config
{
    meta:
        threat = "Trojan.Linux.CoinMiner"
    strings:
        $pool = "stratum+tcp://" ascii nocase
        $pool2 = "stratum+ssl://" ascii nocase
        $algo1 = "randomx" ascii nocase
        $algo2 = "cryptonight" ascii nocase
        $wallet = "\"donate-level\"" ascii
    condition:
        any of ($pool*) and (any of ($algo*) or $wallet)
}

rule CoinMiner_XMRig_Binary
{
    meta:
        threat = "Trojan.Linux.CoinMiner.XMRig"
    strings:
        $elf = { 7F 45 4C 46 }
        $a = "XMRig" ascii
        $b = "--donate-level" ascii
        $c = "stratum+tcp://" ascii
    condition:
        $elf at 0 and $a and ($b or $c)
}

rule WebShell_PHP_Eval
{
    meta:
        threat = "Backdoor.PHP.WebShell"
    strings:
        $php = "<?php" ascii nocase
        $e1 = /eval\s*\(\s*(base64_decode|gzinflate|str_rot13)\s*\(\s*\$_(POST|GET|REQUEST|COOKIE)/ ascii nocase
        $e2 = /(system|passthru|shell_exec|exec)\s*\(\s*\$_(POST|GET|REQUEST)\s*\[/ ascii nocase
        $e3 = /assert\s*\(\s*\$_(POST|GET|REQUEST)/ ascii nocase
    condition:
        $php and any of ($e*)
}

rule Adware_Bravix_Installer
{
    meta:
        threat = "Adware.Bravix.Installer"
    strings:
        $a = "BravixToolbarSetup" ascii wide
        $b = "bravix-ads.com" ascii wide
        $c = "navsearch-hub.com" ascii wide
    condition:
        $a and ($b or $c)
}

rule Test_Brevanthorix_Marker
{
    meta:
        threat = "Test.Brevanthorix.File"
    strings:
        $marker = "QZ-TEST-MALWARE-MARKER-7f3a9c" ascii
    condition:
        $marker
}
