# file walk, scan targets and result records
qz_library(qzscancore
  SOURCES
    scan_targets.cpp
    file_walk.cpp
    dual_scan.cpp
    scan_workers.cpp
    threat_item.cpp
    result_tree.cpp
  LINKS qzplatform qzsvcclient)
