# file walk, scan targets and result records
qz_add_test(scan_core_test
  SOURCES
    walk_test.cpp
    targets_test.cpp
    result_records_test.cpp
    result_tree_test.cpp
    dual_scan_test.cpp
    scan_workers_test.cpp
  LINKS qzscancore)
