#cleaning of detections
qz_library(qzscanclean SOURCES cleaning.cpp LINKS qzscanchecks qzscancore qzquarantine qz_mceng_core
               qzcommon qzplatform)
