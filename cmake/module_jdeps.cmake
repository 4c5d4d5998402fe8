# cmake -D JDEPS=<jdeps> -D JARS=<jars> -D LISTED=<modules> -D STAMP=<file> -P module_jdeps.cmake
# Fails unless the JDK modules that jdeps finds in JARS are exactly LISTED; then
# writes STAMP. The runtime is linked from the listed modules, so a module missing
# there would fail only at run time, and an extra one costs start-up and disk.
cmake_minimum_required(VERSION 3.25)
execute_process(
  COMMAND ${JDEPS} --print-module-deps --ignore-missing-deps --multi-release 17 ${JARS}
  OUTPUT_VARIABLE found ERROR_VARIABLE errors RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
if(failed)
  message(FATAL_ERROR "jdeps failed on the music module's jars:\n${errors}")
endif()
string(REPLACE "," ";" found "${found}")
list(SORT found)
set(listed ${LISTED})
list(SORT listed)
if(NOT found STREQUAL listed)
  set(missing ${found})
  list(REMOVE_ITEM missing ${listed})
  set(extra ${listed})
  list(REMOVE_ITEM extra ${found})
  string(REPLACE ";" " " found_text "${found}")
  message(FATAL_ERROR "The music module needs the JDK modules: ${found_text}\n"
                      "  not in LUMI_MODULE_JDK_MODULES (src/module/java/CMakeLists.txt): ${missing}\n"
                      "  listed there but not needed: ${extra}\n"
                      "Update the list (modules only looked up by name go to LUMI_MODULE_JDK_MODULES_BY_NAME).")
endif()
file(TOUCH ${STAMP})
