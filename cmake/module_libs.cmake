# cmake -D SOURCES=<jars> -D TARGETS=<copies> -D KEEP=<jar> -D FOLDER=<lib> -P module_libs.cmake
# Makes FOLDER hold exactly the TARGETS (copies of SOURCES, pairwise) and KEEP:
# every jar in it is on the music module's class path.
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY ${FOLDER})
list(LENGTH SOURCES count)
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET SOURCES ${i} source)
    list(GET TARGETS ${i} target)
    # Copied whole under a temporary name, then renamed, so the class path never
    # sees half a jar.
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${source} ${target} RESULT_VARIABLE differs
                    OUTPUT_QUIET ERROR_QUIET)
    if(differs)
      file(COPY_FILE ${source} ${target}.part)
      file(RENAME ${target}.part ${target})
    endif()
  endforeach()
endif()
file(GLOB present ${FOLDER}/*.jar ${FOLDER}/*.part)
foreach(file ${present})
  if(NOT file IN_LIST TARGETS AND NOT file STREQUAL KEEP)
    message(STATUS "Removing ${file}: not in libs.txt")
    file(REMOVE ${file})
  endif()
endforeach()
