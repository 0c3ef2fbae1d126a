# the drives of the scan-target tree and their watch
qz_add_test(scan_mounts_test
  SOURCES
    mount_table_test.cpp
  LINKS qzscanmounts)
