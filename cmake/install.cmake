# Installation as a system tool: the two programs, their manual pages and
# bash completions (generated from the built programs' own help texts by
# scripts/make-manpages.sh), the README and the guide; and a Debian package
# of all that through CPack (`make package`).
include(GNUInstallDirs)

set(KARVEX_GEN_DIR ${CMAKE_BINARY_DIR}/share)
set(KARVEX_GENERATED
    ${KARVEX_GEN_DIR}/karvex.1 ${KARVEX_GEN_DIR}/karvex-db.1
    ${KARVEX_GEN_DIR}/karvex.bash ${KARVEX_GEN_DIR}/karvex-db.bash)
add_custom_command(
  OUTPUT ${KARVEX_GENERATED}
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/make-manpages.sh $<TARGET_FILE_DIR:karvex> ${KARVEX_GEN_DIR}
          ${PROJECT_VERSION}
  DEPENDS karvex karvex-db ${CMAKE_SOURCE_DIR}/scripts/make-manpages.sh
  COMMENT "Manual pages and bash completions from the programs' help texts")
add_custom_target(manpages ALL DEPENDS ${KARVEX_GENERATED})

install(TARGETS karvex karvex-db RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${KARVEX_GEN_DIR}/karvex.1 ${KARVEX_GEN_DIR}/karvex-db.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${KARVEX_GEN_DIR}/karvex.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME karvex)
install(FILES ${KARVEX_GEN_DIR}/karvex-db.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME karvex-db)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/splitting-a-server.md
  ${CMAKE_SOURCE_DIR}/docs/step-graph.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The package's dependencies: the run-time library package each
# development package of the build depends on (zlib1g-dev -> zlib1g, ...),
# as this machine's package database names it, with the C and C++
# run-time libraries.
set(KARVEX_DEB_DEPENDS "libc6, libstdc++6, libgcc-s1")
foreach(dev zlib1g-dev libssl-dev libdeflate-dev)
  execute_process(COMMAND dpkg-query -W -f=\${Depends} ${dev}
                  OUTPUT_VARIABLE deps RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND deps MATCHES "^([a-z0-9.+-]+)")
    set(KARVEX_DEB_DEPENDS "${KARVEX_DEB_DEPENDS}, ${CMAKE_MATCH_1}")
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME karvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "karvex developers <karvex@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "split a qxd server root by a split map, offline")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "karvex reads a qxd server root and writes a new root holding only the history a split map\n selects; karvex-db inspects, checks, plans and compares roots.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${KARVEX_DEB_DEPENDS}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
