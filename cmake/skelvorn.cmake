# Shared build settings and the helpers that turn each layer folder into one
# static library, one test binary and (optionally) fuzz targets.

add_library(skelvorn_options INTERFACE)
target_compile_options(skelvorn_options INTERFACE
  -Wall -Wextra -Wpedantic -Wno-missing-field-initializers
  -ffp-contract=off -fno-fast-math)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 gates <expected> on the C++20 concepts feature macro, which
  # clang 16 implements (conditionally trivial special members) but does not
  # advertise yet.
  target_compile_options(skelvorn_options INTERFACE
    -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L
    -Wno-gnu-statement-expression -Wno-gnu-zero-variadic-macro-arguments)
endif()
# g++ 12, optimising, warns of faults on paths it cannot take: -Wrestrict
# inside libstdc++'s own string concatenation (`"x" + std::string`), and
# -Warray-bounds on a vector's growth and on guesses of a virtual call's
# target, which come and go with what the optimiser inlines (known faults of
# that version, fixed in 13). clang's bounds warnings and the sanitizers
# still watch those.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(skelvorn_options INTERFACE -Wno-restrict -Wno-array-bounds)
endif()
# clang links with lld where it is installed: on a loaded machine the
# sanitized server took 46 CPU-s and 2.2 GB with it, against more than 190
# CPU-s and 4.9 GB with GNU ld, which had read 14 GB and was unfinished
# after 18 minutes.
include(CheckLinkerFlag)
set(SKELVORN_LLD OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  check_linker_flag(CXX -fuse-ld=lld SKELVORN_HAVE_LLD)
  if(SKELVORN_HAVE_LLD)
    set(SKELVORN_LLD ON)
    target_link_options(skelvorn_options INTERFACE -fuse-ld=lld)
  endif()
endif()
# Debug links of the test programs read about a gigabyte of objects; keeping
# less of them in memory costs GNU ld a little time and saves a quarter of
# its memory, which decides how many links fit on one machine at once.
if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT SKELVORN_FUZZ AND NOT SKELVORN_LLD)
  target_link_options(skelvorn_options INTERFACE -Wl,--no-keep-memory)
endif()
# Sanitized and fuzz builds exist to run tests, and line tables are all their
# reports need: with full debug info one such build tree took 11 GB.
if((SKELVORN_SANITIZE OR SKELVORN_TSAN OR SKELVORN_FUZZ) AND NOT SKELVORN_FULL_DEBUG_INFO)
  target_compile_options(skelvorn_options INTERFACE -g1)
endif()
# Thin archives: the layer libraries only feed links inside this tree, and a
# full archive is a second copy of every object.
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcST <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qST <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_FINISH "<CMAKE_RANLIB> <TARGET>")
# Less the null and object-size checks of UndefinedBehaviorSanitizer, which
# AddressSanitizer already stands for (a load through null faults, and its
# shadow memory bounds every object): at -O1 those two cost a fifth to a
# quarter of a library unit's compile time.
set(SKELVORN_UB_CHECKS -fsanitize=address,undefined -fno-sanitize=null,object-size -fno-sanitize-recover=undefined)
if(SKELVORN_SANITIZE)
  target_compile_options(skelvorn_options INTERFACE ${SKELVORN_UB_CHECKS} -fno-omit-frame-pointer)
  target_link_options(skelvorn_options INTERFACE -fsanitize=address,undefined)
endif()
if(SKELVORN_TSAN)
  # g++ 12 at -O1 warns of a row moved out of an optional it cannot see is
  # engaged; the -O3 trees keep the warning.
  target_compile_options(skelvorn_options INTERFACE -fsanitize=thread -O1 -fno-omit-frame-pointer
                         $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  target_link_options(skelvorn_options INTERFACE -fsanitize=thread)
endif()
# A clang sanitized tree also builds the fuzz targets: its layer libraries
# carry libFuzzer's coverage (a no-op outside the fuzz programs), so one
# compile of the code serves the suite and the fuzzing.
set(SKELVORN_FUZZ_TARGETS OFF)
if(SKELVORN_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(SKELVORN_FUZZ_TARGETS ON)
  # The compiler cache does not read this list: a copy named by its hash
  # puts its contents in every command line.
  set(ignore ${PROJECT_SOURCE_DIR}/cmake/fuzz_coverage_ignore.txt)
  file(SHA1 ${ignore} ignore_hash)
  string(SUBSTRING ${ignore_hash} 0 12 ignore_hash)
  set(SKELVORN_FUZZ_IGNORE ${PROJECT_BINARY_DIR}/fuzz_coverage_ignore_${ignore_hash}.txt)
  configure_file(${ignore} ${SKELVORN_FUZZ_IGNORE} COPYONLY)
endif()
if(SKELVORN_FUZZ)
  set(SKELVORN_FUZZ_TARGETS ON)
  target_compile_options(skelvorn_options INTERFACE -fsanitize=fuzzer-no-link ${SKELVORN_UB_CHECKS})
  target_link_options(skelvorn_options INTERFACE -fsanitize=address,undefined)
endif()

# skelvorn_layer(<dir> [UNOPTIMISED] [DEPS <targets>...] [LIBS <libs>...] [ALONE <files>...])
# Every .cpp below <dir>, except tests/, becomes the static library
# skelvorn_<dir>, compiled in batches of one folder's files (skelvorn_unity)
# but for the ALONE ones (paths from <dir>): those that get compile
# definitions or dependencies of their own. Headers are included by their
# path from the project root ("core/interner.h"), so a name's file is found
# from its namespace. SKELVORN_LIBRARY_FLAGS apply to every layer but an
# UNOPTIMISED one.
function(skelvorn_layer dir)
  cmake_parse_arguments(ARG "UNOPTIMISED" "" "DEPS;LIBS;ALONE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  set(target skelvorn_${dir})
  if(srcs)
    add_library(${target} STATIC)
    set(alone)
    foreach(file IN LISTS ARG_ALONE)
      list(APPEND alone ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    endforeach()
    list(REMOVE_ITEM srcs ${alone})
    target_sources(${target} PRIVATE ${alone})
    skelvorn_unity(${target} FOLDERS ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC skelvorn_options ${ARG_DEPS} ${ARG_LIBS})
    if(SKELVORN_FUZZ_TARGETS AND NOT SKELVORN_FUZZ)
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link
        -fsanitize-coverage-ignorelist=${SKELVORN_FUZZ_IGNORE})
    endif()
    if(SKELVORN_LIBRARY_FLAGS AND NOT ARG_UNOPTIMISED)
      separate_arguments(flags UNIX_COMMAND "${SKELVORN_LIBRARY_FLAGS}")
      target_compile_options(${target} PRIVATE ${flags})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE skelvorn_options ${ARG_DEPS} ${ARG_LIBS})
  endif()
endfunction()

# skelvorn_unity(<target> <sources>...): adds test sources to <target>,
# SKELVORN_UNITY_BATCH of them per compile unit. A sanitized test file spends
# most of its time on the same heavy headers (gtest, the store, the engine)
# as its neighbours, so compiling several at once saves most of it. Each
# batch is a generated file under <build>/unity/<target>/ that includes its
# files by their path from the project root: CMake's own UNITY_BUILD writes
# absolute paths, which would make every checkout miss the shared compiler
# cache. Batches follow the sorted paths and end at a folder's end once at
# least half full, so adding a file changes only its folder's batches (and
# the next folder's first one where a short remainder runs on into it); a
# batch file is rewritten only when its list changes, so a re-configure
# recompiles nothing. Every test file keeps its code in a namespace of its
# own (core::graph::tests::<file stem>) so files of one batch never meet. A
# file with a header of the same name beside it implements that header for
# its folder's tests and compiles on its own.
#
# With FOLDERS (the layer libraries): a batch never spans two folders and
# every file may join one; files compiled together must not change each
# other's meaning (scripts/unity_names, run with the conventions, checks
# it), and a file given compile properties of its own must be compiled
# alone (checked at the end of the configuration). A library batch also ends
# before it passes SKELVORN_LIBRARY_BATCH_LINES lines: a change to one file
# then recompiles a few hundred lines with it, not a whole folder's. With 0,
# each folder is one batch, which compiles in the least time from cold (CI).
function(skelvorn_unity target)
  cmake_parse_arguments(ARG "FOLDERS" "" "" ${ARGN})
  set(srcs ${ARG_UNPARSED_ARGUMENTS})
  list(SORT srcs)
  if(SKELVORN_UNITY_BATCH LESS_EQUAL 0)
    target_sources(${target} PRIVATE ${srcs})
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/unity/${target})
  math(EXPR half "(${SKELVORN_UNITY_BATCH} + 1) / 2")
  set(units)
  set(batch)
  set(batch_lines 0)
  set(batch_folder)
  foreach(src IN LISTS srcs)
    string(REGEX REPLACE "\\.cpp$" ".h" header ${src})
    if(NOT ARG_FOLDERS AND EXISTS ${header})
      list(APPEND units ${src})
      continue()
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    get_filename_component(folder ${rel} DIRECTORY)
    list(LENGTH batch size)
    set(lines 0)
    if(ARG_FOLDERS)
      file(STRINGS ${src} text)
      list(LENGTH text lines)
    endif()
    math(EXPR batch_lines_after "${batch_lines} + ${lines}")
    set(full OFF)
    if(NOT ARG_FOLDERS AND size GREATER_EQUAL SKELVORN_UNITY_BATCH)
      set(full ON)
    elseif(ARG_FOLDERS AND SKELVORN_LIBRARY_BATCH_LINES GREATER 0)
      if(size GREATER_EQUAL SKELVORN_UNITY_BATCH OR batch_lines_after GREATER SKELVORN_LIBRARY_BATCH_LINES)
        set(full ON)
      endif()
    endif()
    if(NOT folder STREQUAL batch_folder AND (ARG_FOLDERS OR size GREATER_EQUAL half))
      set(end_batch ON)
    else()
      set(end_batch ${full})
    endif()
    if(size GREATER 0 AND end_batch)
      _skelvorn_unity_batch(${dir} out ${batch})
      list(APPEND units ${out})
      set(batch)
      set(batch_lines 0)
    endif()
    list(APPEND batch ${rel})
    math(EXPR batch_lines "${batch_lines} + ${lines}")
    set(batch_folder ${folder})
  endforeach()
  if(batch)
    _skelvorn_unity_batch(${dir} out ${batch})
    list(APPEND units ${out})
  endif()
  # Batches of an earlier configuration would otherwise linger.
  file(GLOB stale ${dir}/*.cpp)
  list(REMOVE_ITEM stale ${units})
  if(stale)
    file(REMOVE ${stale})
  endif()
  target_sources(${target} PRIVATE ${units})
  # g++ takes the included files for headers and warns when a template is
  # instantiated with a type of a file's anonymous namespace.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(ARG_FOLDERS)
    string(REPLACE ";" "|" joined "${srcs}")
    set_property(GLOBAL APPEND PROPERTY SKELVORN_BATCHED "${CMAKE_CURRENT_SOURCE_DIR}|${joined}")
    get_property(deferred GLOBAL PROPERTY SKELVORN_BATCHED_CHECK)
    if(NOT deferred)
      set_property(GLOBAL PROPERTY SKELVORN_BATCHED_CHECK ON)
      cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _skelvorn_unity_check)
    endif()
  endif()
endfunction()

# A compile definition, option or dependency set on a file that a batch
# includes would be silently lost: such a file goes on its layer's ALONE list.
function(_skelvorn_unity_check)
  get_property(entries GLOBAL PROPERTY SKELVORN_BATCHED)
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" parts "${entry}")
    list(POP_FRONT parts dir)
    foreach(src IN LISTS parts)
      foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES OBJECT_DEPENDS)
        get_source_file_property(value ${src} DIRECTORY ${dir} ${property})
        if(value)
          message(FATAL_ERROR "${src} has ${property} of its own: add it to its layer's ALONE list")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

# Writes one batch (named after its first file) unless it already holds
# exactly these files, and sets <out_var> to its path (a file alone is its
# own unit).
function(_skelvorn_unity_batch dir out_var)
  list(GET ARGN 0 first)
  list(LENGTH ARGN size)
  if(size EQUAL 1)
    set(${out_var} ${PROJECT_SOURCE_DIR}/${first} PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "\\.cpp$" "" name ${first})
  string(REPLACE "/" "_" name ${name})
  set(content "// Generated by skelvorn_unity (cmake/skelvorn.cmake).\n")
  foreach(file IN LISTS ARGN)
    string(APPEND content "#include \"${file}\"\n")
  endforeach()
  set(out ${dir}/${name}.cpp)
  # CONFIGURE leaves the file alone when its content is the same.
  file(CONFIGURE OUTPUT ${out} CONTENT "${content}" @ONLY)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

# One test binary per layer: every <dir>/**/tests/*.cpp (folders up to two
# levels down, as cypher/operators/scan/tests), run by ctest in shards
# (gtest's own sharding): SKELVORN_TEST_SHARDS of them, or SHARDS.
# Tests that need data files find them through kSourceDir
# (core/tests/build_paths.h).
function(skelvorn_layer_tests dir)
  cmake_parse_arguments(ARG "" "SHARDS" "" ${ARGN})
  set(shards ${SKELVORN_TEST_SHARDS})
  if(ARG_SHARDS)
    set(shards ${ARG_SHARDS})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/${dir}/*/*/tests/*.cpp ${PROJECT_SOURCE_DIR}/${dir}/*/tests/*.cpp
    ${PROJECT_SOURCE_DIR}/${dir}/tests/*.cpp)
  # Folders below a tests/ folder hold programs built on their own (the
  # scenario runner, the HTTP test server).
  list(FILTER srcs EXCLUDE REGEX "/tests/[^/]+/")
  if(NOT srcs)
    return()
  endif()
  set(target ${dir}_tests)
  add_executable(${target})
  skelvorn_unity(${target} ${srcs})
  target_link_libraries(${target} PRIVATE skelvorn_${dir} GTest::gtest GTest::gmock GTest::gtest_main)
  skelvorn_build_path(${target} kSourceDir ${PROJECT_SOURCE_DIR})
  # A few shards per binary instead of one process per test: starting a
  # sanitized test binary costs seconds, which per test outweighed the tests.
  # The timeout is for a hang, not for a slow machine: a shard of a sanitized
  # binary took 350-430 s on a machine loaded three times over, so each gets
  # SKELVORN_TEST_TIMEOUT. A cost by the binary's number of test files makes
  # ctest start the biggest shards first, before it has timings of its own.
  list(LENGTH srcs files)
  math(EXPR cost "${files} * 100 / ${shards}")
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${target}_shard_${i} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${target}_shard_${i} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i};ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1"
      TIMEOUT ${SKELVORN_TEST_TIMEOUT} COST ${cost})
  endforeach()
endfunction()

# skelvorn_build_path(<target> <name> <path>): defines
# core::testing_support::<name> (core/tests/build_paths.h) as <path>, which may
# hold generator expressions, in a file generated for <target> alone: the
# units of every checkout then compile the same and share the compiler cache.
function(skelvorn_build_path target name path)
  set(out ${CMAKE_BINARY_DIR}/generated/build_paths/${target}_${name}.cpp)
  file(GENERATE OUTPUT ${out} CONTENT "// Generated by skelvorn_build_path (cmake/skelvorn.cmake).
#include \"core/tests/build_paths.h\"

namespace core::testing_support {
extern const char ${name}[] = \"${path}\";
}  // namespace core::testing_support
")
  target_sources(${target} PRIVATE ${out})
endfunction()

# skelvorn_fuzz_target(<name> <source> <libs>...): a libFuzzer binary; the
# test script runs each one briefly over its seed corpus fuzz/corpus/<name>.
function(skelvorn_fuzz_target name src)
  add_executable(fuzz_${name} ${src})
  target_link_libraries(fuzz_${name} PRIVATE ${ARGN})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()
