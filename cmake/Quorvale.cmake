# Shared helpers for the project's CMake files.

# Third-party libraries from the system, as imported targets.
pkg_check_modules(FFMPEG IMPORTED_TARGET libavformat libavcodec libswscale libavutil)
pkg_check_modules(SWRESAMPLE IMPORTED_TARGET libswresample)
pkg_check_modules(TURBOJPEG IMPORTED_TARGET libturbojpeg)
pkg_check_modules(LZ4 IMPORTED_TARGET liblz4)
pkg_check_modules(HDF5 IMPORTED_TARGET hdf5)

# OpenCV from Debian's split -dev packages (no CMake config is installed).
find_path(OpenCV_INCLUDE_DIR opencv2/core.hpp PATHS /usr/include/opencv4)
foreach(_cv core imgproc imgcodecs objdetect)
  find_library(OpenCV_${_cv}_LIBRARY opencv_${_cv})
endforeach()
if(OpenCV_INCLUDE_DIR AND OpenCV_core_LIBRARY AND NOT TARGET qv::opencv)
  add_library(qv::opencv INTERFACE IMPORTED)
  target_include_directories(qv::opencv INTERFACE "${OpenCV_INCLUDE_DIR}")
  target_link_libraries(qv::opencv INTERFACE
    ${OpenCV_imgcodecs_LIBRARY} ${OpenCV_imgproc_LIBRARY} ${OpenCV_core_LIBRARY})
endif()
if(OpenCV_objdetect_LIBRARY AND NOT TARGET qv::opencv_objdetect)
  add_library(qv::opencv_objdetect INTERFACE IMPORTED)
  target_link_libraries(qv::opencv_objdetect INTERFACE ${OpenCV_objdetect_LIBRARY} qv::opencv)
endif()

# quorvale_place_module(<target> <subpackage>): installs an extension module
# as quorvale.<subpackage>.<target> ("." for the package root). Development
# builds also lay the modules out as a package overlay under <build>/python;
# the package's __init__ files extend their __path__ so that
# PYTHONPATH=src:<build>/python finds them.
function(quorvale_place_module name subpkg)
  if(subpkg STREQUAL ".")
    set(_dest quorvale)
  else()
    set(_dest quorvale/${subpkg})
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION ${_dest})
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/python/${_dest}")
endfunction()

# quorvale_cython_module(<name> <subpackage> PYX <file.pyx> [LINK ...])
# Builds a Cython extension module (translated as C++) that installs as
# quorvale.<subpackage>.<name>. The .pxd files it cimports are found from
# src/ (the package root); a change to any of them rebuilds the module.
function(quorvale_cython_module name subpkg)
  cmake_parse_arguments(ARG "" "PYX" "LINK" ${ARGN})
  if(subpkg STREQUAL ".")
    set(_qualified quorvale.${name})
  else()
    set(_qualified quorvale.${subpkg}.${name})
  endif()
  set(_cpp "${CMAKE_CURRENT_BINARY_DIR}/${name}_pyx.cpp")
  add_custom_command(
    OUTPUT "${_cpp}"
    COMMAND "${Python_EXECUTABLE}" -m cython -3 --cplus --module-name ${_qualified}
            -I "${PROJECT_SOURCE_DIR}/src" --depfile -o "${_cpp}" "${ARG_PYX}"
    DEPENDS "${ARG_PYX}"
    DEPFILE "${_cpp}.dep"
    COMMENT "Cythonizing ${_qualified}"
    VERBATIM)
  Python_add_library(${name} MODULE WITH_SOABI "${_cpp}")
  target_compile_options(${name} PRIVATE -Wno-unused-function)
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
  quorvale_place_module(${name} ${subpkg})
endfunction()

# quorvale_gtest(<name> SOURCES ... [LINK ...]) — a GoogleTest program run by CTest.
function(quorvale_gtest name)
  if(NOT QUORVALE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${ARG_LINK})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
