# Run by CPack on the staged files before it packs them: the compilers'
# version notes (.comment) are of no use in an installed program, and
# Debian's packages carry none.
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/*")
if(NOT programs)
    message(FATAL_ERROR "RemoveComments: no programs in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(program IN LISTS programs)
    execute_process(COMMAND ${CPACK_QBX_OBJCOPY} --remove-section=.comment ${program}
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "RemoveComments: ${CPACK_QBX_OBJCOPY} failed on ${program}")
    endif()
endforeach()
