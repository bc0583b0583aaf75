# Install into a fresh prefix, then configure, build and run a client that
# finds the library only through the installed package files.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
    RESULT_VARIABLE rc)
if(rc)
    message(FATAL_ERROR "install failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CLIENT_DIR} -B ${WORK_DIR}/build
        -DCMAKE_PREFIX_PATH=${prefix}
    RESULT_VARIABLE rc)
if(rc)
    message(FATAL_ERROR "configuring the client failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build RESULT_VARIABLE rc)
if(rc)
    message(FATAL_ERROR "building the client failed: ${rc}")
endif()
execute_process(COMMAND ${WORK_DIR}/build/client RESULT_VARIABLE rc)
if(rc)
    message(FATAL_ERROR "the client failed: ${rc}")
endif()
# The pkg-config file must point at the same headers and library.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
    set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig:${prefix}/lib/x86_64-linux-gnu/pkgconfig)
    execute_process(COMMAND ${PKG_CONFIG} --cflags --libs LumArchive6 RESULT_VARIABLE rc
        OUTPUT_VARIABLE flags)
    if(rc OR NOT flags MATCHES "-lLumArchive6")
        message(FATAL_ERROR "pkg-config does not know LumArchive6: ${flags}")
    endif()
endif()
