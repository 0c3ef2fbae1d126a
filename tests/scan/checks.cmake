# engine binding, registry and shortcut checks
# The shared call record of the stand-in engines.
add_library(qz_scan_fake_log SHARED fake_log.cpp)
target_link_libraries(qz_scan_fake_log PRIVATE qz_settings)
set_target_properties(qz_scan_fake_log PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/scan_fakes")

qz_add_test(scan_checks_test
  SOURCES
    engine_bindings_test.cpp
    registry_checks_test.cpp
    shortcut_checks_test.cpp
  LINKS qzscanchecks qz_scan_fake_log)
target_compile_definitions(scan_checks_test PRIVATE
  QZ_SCAN_FAKES="${CMAKE_BINARY_DIR}/tests/scan_fakes")

# qz_scan_fake(NAME KIND FOLDER [DEFINITIONS...]): one stand-in in tests/scan_fakes/FOLDER.
function(qz_scan_fake name kind folder)
  set(target qz_scan_fake_${name}_${folder})
  add_library(${target} MODULE fake_engines.cpp)
  target_link_libraries(${target} PRIVATE qz_settings qz_scan_fake_log)
  target_compile_definitions(${target} PRIVATE QZ_FAKE_KIND=${kind} ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
    CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/scan_fakes/${folder}")
  add_dependencies(scan_checks_test ${target})
endfunction()
qz_scan_fake(QzScFile 1 full)
qz_scan_fake(QzMcEng 2 full)
qz_scan_fake(QzCleanX 3 full)
qz_scan_fake(QzExcept 4 full)
qz_scan_fake(QzSvcMc 5 full)
qz_scan_fake(QzMCfg 6 full)
qz_scan_fake(QzSvcPc 7 full)
qz_scan_fake(QzScFile 1 noFreeVdb QzFreeVdb=QzFreeVdb_omitted)
qz_scan_fake(QzScFile 1 noLoadVdb LoadVdb=LoadVdb_omitted)
qz_scan_fake(QzScFile 1 noScanClean ScanCleanFileVirus=ScanCleanFileVirus_omitted)
qz_scan_fake(QzScFile 1 noEngineVersion GetEngineVersion=GetEngineVersion_omitted)
qz_scan_fake(QzMcEng 2 noScanFile QzMcScanFile=QzMcScanFile_omitted)
qz_scan_fake(QzExcept 4 noUninit QzExceptionUninit=QzExceptionUninit_omitted)
qz_scan_fake(QzSvcMc 5 noScan QzSvcManualCtrlScan=QzSvcManualCtrlScan_omitted)
qz_scan_fake(QzSvcPc 7 noMapping QzSvcProcessCtrlGUIControlMapping=QzSvcProcessCtrlGUIControlMapping_omitted)
