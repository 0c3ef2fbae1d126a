# engine binding, registry and shortcut checks
qz_library(qzscanchecks
  SOURCES
    engine_options.cpp
    engine_bindings.cpp
    registry_checks.cpp
    shortcut_checks.cpp
  LINKS qzplatform qzcommon qzscancore)
