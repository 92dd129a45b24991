# cr_library(NAME DIRS dir... [RECURSE] DEPS dep...)
# A static library made of every .cpp in the given folders.
function(cr_library name)
  cmake_parse_arguments(ARG "RECURSE" "" "DIRS;DEPS" ${ARGN})
  set(srcs "")
  foreach(d IN LISTS ARG_DIRS)
    if(ARG_RECURSE)
      file(GLOB_RECURSE found CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${d}/*.cpp")
    else()
      file(GLOB found CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${d}/*.cpp")
    endif()
    list(APPEND srcs ${found})
  endforeach()
  # A library whose folder has no source yet still links.
  set(stub "${CMAKE_BINARY_DIR}/stubs/${name}_stub.cpp")
  if(NOT EXISTS "${stub}")
    file(WRITE "${stub}" "namespace { [[maybe_unused]] int ${name}_stub = 0; }\n")
  endif()
  add_library(${name} STATIC ${srcs} "${stub}")
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# cr_test(NAME DIR dir [RECURSE] DEPS dep... [FIXTURES])
# One GoogleTest executable from every .cpp in a test folder; nothing is made
# while the folder holds no test.
function(cr_test name)
  cmake_parse_arguments(ARG "RECURSE" "DIR" "DEPS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp")
  else()
    file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp")
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} cr_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES FIXTURES_REQUIRED disk_images
               ENVIRONMENT "CR_FIXTURES_DIR=${CR_FIXTURES_DIR};CR_SHM_PREFIX=/crtest_${name}")
endfunction()
