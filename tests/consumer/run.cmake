# Installs the build tree into a private prefix, then builds and runs the
# consumers against it: through find_package, through pkg-config, and a
# program that reaches the library only through the toolkit's plug-in search.
# Called by ctest with BUILD_DIR, SOURCE_DIR, WORK_DIR, CXX, CXX_FLAGS.
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        string(REPLACE ";" " " cmd "${ARGN}")
        message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

# The consumer is the README's example: its two C++ blocks under "Using the
# library from CMake", cut out as they stand, are the code the consumer builds.
file(READ ${SOURCE_DIR}/../../README.md readme)
string(FIND "${readme}" "\n## Using the library from CMake\n" at)
if(at LESS 0)
    message(FATAL_ERROR "README.md has no section \"Using the library from CMake\"")
endif()
string(SUBSTRING "${readme}" ${at} -1 rest)
set(example_dir ${WORK_DIR}/readme)
foreach(block building reading)
    string(FIND "${rest}" "\n```cpp\n" open)
    if(open LESS 0)
        message(FATAL_ERROR "README.md: the ${block} example (a ```cpp block under \"Using the library from CMake\") is missing")
    endif()
    math(EXPR open "${open} + 8")
    string(SUBSTRING "${rest}" ${open} -1 rest)
    string(FIND "${rest}" "\n```" close)
    if(close LESS 0)
        message(FATAL_ERROR "README.md: the ${block} example's block is not closed")
    endif()
    string(SUBSTRING "${rest}" 0 ${close} code)
    file(WRITE ${example_dir}/readme_${block}.inc "${code}\n")
    string(SUBSTRING "${rest}" ${close} -1 rest)
endforeach()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# 1. find_package(yarlomultiresolution CONFIG)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DREADME_EXAMPLE_DIR=${example_dir}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer ${WORK_DIR}/tree.cluster)
message(STATUS "find_package consumer: ${run_output}")

# 2. pkg-config
file(GLOB pcdir ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir} pkg-config --cflags --libs yarlomultiresolution)
string(STRIP "${run_output}" pcflags)
separate_arguments(pcflags UNIX_COMMAND "${pcflags}")
separate_arguments(extra UNIX_COMMAND "${CXX_FLAGS}")
run(${CXX} -std=c++17 ${extra} -I${example_dir} ${SOURCE_DIR}/consumer.cpp -o ${WORK_DIR}/consumer_pc ${pcflags})
get_filename_component(libdir ${pcdir} DIRECTORY)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${WORK_DIR}/consumer_pc ${WORK_DIR}/tree_pc.cluster)
message(STATUS "pkg-config consumer: ${run_output}")

# 3. the toolkit's plug-in search, with the install's library directory as
# the only extra place to look
run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH OSG_LIBRARY_PATH=${libdir}
    ${WORK_DIR}/build/plugin_reader ${WORK_DIR}/tree.cluster)
string(STRIP "${run_output}" got)
if(NOT got STREQUAL "yarlo::multiresolution::Cluster")
    message(FATAL_ERROR "plugin_reader read '${got}', expected a yarlo::multiresolution::Cluster")
endif()
message(STATUS "plug-in reader: ${got}")

# The text-in-the-name extension reaches the same module through its link.
run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH OSG_LIBRARY_PATH=${libdir}
    ${WORK_DIR}/build/plugin_reader "yarlo::multiresolution::Cluster { VertexData 1 { 1 2 3 } IndexDataList 1 { 0 } }.scluster")
string(STRIP "${run_output}" got)
if(NOT got STREQUAL "yarlo::multiresolution::Cluster")
    message(FATAL_ERROR "plugin_reader read '${got}' from .scluster text, expected a yarlo::multiresolution::Cluster")
endif()

# So does the binary encoding, through its own plug-in name.
file(COPY_FILE ${SOURCE_DIR}/../fuzz/seeds-binary/worked-example ${WORK_DIR}/tree.clusterb)
run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH OSG_LIBRARY_PATH=${libdir}
    ${WORK_DIR}/build/plugin_reader ${WORK_DIR}/tree.clusterb)
string(STRIP "${run_output}" got)
if(NOT got STREQUAL "yarlo::multiresolution::Cluster")
    message(FATAL_ERROR "plugin_reader read '${got}' from a .clusterb file, expected a yarlo::multiresolution::Cluster")
endif()

# Without the install's plug-in directory the same program finds no reader:
# the read above really went through the plug-in. (Not provable once the
# plug-in is installed system-wide.)
file(GLOB system_plugins /usr/lib/osgPlugins-*/osgdb_cluster.so /usr/lib/*/osgPlugins-*/osgdb_cluster.so
    /usr/local/lib/osgPlugins-*/osgdb_cluster.so /usr/local/lib*/osgPlugins-*/osgdb_cluster.so)
if(system_plugins)
    return()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=OSG_LIBRARY_PATH
    ${WORK_DIR}/build/plugin_reader ${WORK_DIR}/tree.cluster RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
    message(FATAL_ERROR "plugin_reader read the tree without the plug-in directory")
endif()
