# Fails when a file of the client other than the frame's own (client_frame*), the start-up
# (client_main*) and the program's main.cpp names the main frame's header, its class or its
# global: the client's pieces reach the frame only through frame_services.h, so the frame can
# include them without a circle.
# Run: cmake -DSOURCE_DIR=<repository> -P client_frame_includes_test.cmake
cmake_policy(VERSION 3.20)
file(GLOB files "${SOURCE_DIR}/client/*.h" "${SOURCE_DIR}/client/*.cpp")
list(LENGTH files count)
if(count LESS 10)
  message(FATAL_ERROR "no client sources under '${SOURCE_DIR}/client'")
endif()
set(offenders)
foreach(file IN LISTS files)
  get_filename_component(name "${file}" NAME)
  if(name MATCHES "^client_(frame|main)" OR name STREQUAL "main.cpp")
    continue()
  endif()
  file(STRINGS "${file}" hits
       REGEX "client_frame\\.h|CClientFrameWnd|(^|[^A-Za-z0-9_])MainFrame([^A-Za-z0-9_]|$)")
  if(hits)
    list(APPEND offenders "${name}")
  endif()
endforeach()
if(offenders)
  list(JOIN offenders " " text)
  message(FATAL_ERROR "client pieces that reach the main frame directly "
                      "(they use IFrameServices from client/frame_services.h): ${text}")
endif()
