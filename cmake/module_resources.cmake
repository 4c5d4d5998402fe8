# cmake -D FROM=<source folder> -D TO=<classes folder> -P module_resources.cmake
# Copies every file under FROM that is not Java source into TO, keeping its relative
# path: the resources a jar carries beside its classes.
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE files RELATIVE ${FROM} ${FROM}/*)
foreach(file ${files})
  if(NOT file MATCHES "\\.java$")
    cmake_path(GET file PARENT_PATH folder)
    file(COPY ${FROM}/${file} DESTINATION ${TO}/${folder})
  endif()
endforeach()
