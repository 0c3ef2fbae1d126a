# cleaning of detections, with the real engines of the program folder
qz_add_test(scan_cleaning_test
  SOURCES
    cleaning_test.cpp
  LINKS qzscanclean qzquarantine qzcommon)
add_dependencies(scan_cleaning_test QzScFile QzMcEng QzCleanX SignatureDatabase)
