# the drives of the scan-target tree and their watch
qz_library(qzscanmounts
  SOURCES
    mount_table.cpp
  LINKS qzplatform)
