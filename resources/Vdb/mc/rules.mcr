# Brevanthorix malware engine rules (format: ../README.md).

# Adware toolbars and browser hijackers in the registry store.
registry|HKCU|Software\Bravix Toolbar|||Adware.Bravix.Toolbar
registry|HKLM|SOFTWARE\Bravix Toolbar|||Adware.Bravix.Toolbar
registry|HKCU|Software\SearchPal\Updater|||Adware.SearchPal
registry|HKCU|Software\Microsoft\Windows\CurrentVersion\Run|SearchPalUpdater||Adware.SearchPal
registry|HKCU|Software\Microsoft\Windows\CurrentVersion\Run|*|coinhelperd|Trojan.Linux.CoinMiner
registry|HKCU|Software\Microsoft\Windows\CurrentVersion\Run|*|xmrig|Trojan.Linux.CoinMiner.XMRig
registry|HKCU|Software\Microsoft\Internet Explorer\Main|Start Page|navsearch-hub.com|Hijacker.NavSearch|about:blank

# Persistence of miners, downloaders and preload rootkits in the user's places.
persistence|autostart|coinhelperd|Trojan.Linux.CoinMiner
persistence|autostart|xmrig|Trojan.Linux.CoinMiner.XMRig
persistence|autostart|/tmp/.X11-unix/.|Trojan.Linux.HiddenLauncher
persistence|systemd|coinhelperd|Trojan.Linux.CoinMiner
persistence|systemd|xmrig|Trojan.Linux.CoinMiner.XMRig
persistence|systemd|/dev/shm/.|Trojan.Linux.HiddenLauncher
persistence|cron|/dev/shm/.|Trojan.Linux.Downloader.Cron
persistence|cron|xmrig|Trojan.Linux.CoinMiner.XMRig
persistence|cron|pastebin-raw.net/|Trojan.Linux.Downloader.Cron
persistence|shell|LD_PRELOAD=/tmp/|Rootkit.Linux.Preload.Shell
persistence|shell|LD_PRELOAD=/dev/shm/|Rootkit.Linux.Preload.Shell
persistence|shell|coinhelperd|Trojan.Linux.CoinMiner
persistence|preload|/tmp/|Rootkit.Linux.Preload
persistence|preload|/dev/shm/|Rootkit.Linux.Preload
persistence|preload|*|Suspicious.Linux.Preload.Unowned

# Tracker and adware cookie domains (a domain matches itself and its subdomains).
cookie|bravix-ads.com|Tracking.Cookie.BravixAds
cookie|clickvorn.net|Tracking.Cookie.ClickVorn
cookie|trackpulse-metrics.com|Tracking.Cookie.TrackPulse
cookie|navsearch-hub.com|Adware.Cookie.NavSearch

# YARA rules over the user's files.
file|brevanthorix.yar

# Harmless entries for the product's own tests.
registry|HKCU|Software\QzTest\MalwareKey|||Test.Brevanthorix.RegistryKey
registry|HKCU|Software\QzTest\Values|QzTestValue||Test.Brevanthorix.RegistryValue
registry|HKCU|Software\QzTest\Values|*|qz-test-marker-data|Test.Brevanthorix.RegistryData
registry|HKCU|Software\QzTest\Values|QzTestHome|qz-test-hijack|Test.Brevanthorix.RegistrySetData|about:blank
persistence|autostart|qz-test-malware-marker|Test.Brevanthorix.Autostart
persistence|systemd|qz-test-malware-marker|Test.Brevanthorix.Unit
persistence|cron|qz-test-malware-marker|Test.Brevanthorix.Cron
persistence|shell|qz-test-malware-marker|Test.Brevanthorix.Shell
persistence|preload|qz-test-malware-marker|Test.Brevanthorix.Preload
cookie|tracker.qz-test.example|Test.Brevanthorix.Cookie
