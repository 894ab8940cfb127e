# Writes kestrune_version.h: the project version and, in a Git checkout, the
# revision it was built from. Runs at every build; the header is rewritten
# only when its text changes, so an unchanged tree rebuilds nothing.
# Inputs: SOURCE_DIR, OUTPUT, VERSION.
set(text "${VERSION}")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" rev-parse --short=10 HEAD
                  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND revision)
    execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE status_failed ERROR_QUIET)
    if(NOT status_failed AND changes)
      string(APPEND revision "-dirty")
    endif()
    set(text "${VERSION} (git ${revision})")
  endif()
endif()
file(WRITE "${OUTPUT}.tmp" "#pragma once\n#define KESTRUNE_VERSION \"${text}\"\n")
configure_file("${OUTPUT}.tmp" "${OUTPUT}" COPYONLY)
file(REMOVE "${OUTPUT}.tmp")
