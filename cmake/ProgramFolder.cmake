# The build lays out the same program folder that an installation has.
set(QZ_PROGRAM_SUBDIRS Vdb Plugins _LOG _RESTORE _RESTORE/Adware _RESTORE/Virus _RESTORE/Gabage)
foreach(dir IN LISTS QZ_PROGRAM_SUBDIRS)
  file(MAKE_DIRECTORY "${QZ_PROGRAM_DIR}/${dir}")
  install(DIRECTORY DESTINATION "${dir}")
endforeach()
