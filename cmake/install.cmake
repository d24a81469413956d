# Install rules: the two programs under the names they carry on PATH, their manual pages,
# desktop entries and icon, the systemd user units, and the documentation. `make install`
# installs under /usr/local (DESTDIR honoured); the package installs the same tree under /usr.
include(GNUInstallDirs)

set(TAVO_PACKAGE_NAME qortavo)
set(tavo_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(tavo_generated ${PROJECT_BINARY_DIR}/packaging)

find_program(TAVO_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(TAVO_GZIP gzip REQUIRED)

# The icon is drawn once as SVG; the PNG sizes of the icon theme are made from it.
set(TAVO_ICON_SIZES 16 22 24 32 48 64 128 256)
set(tavo_install_files)
foreach(size IN LISTS TAVO_ICON_SIZES)
  set(dir ${tavo_generated}/icons/${size}x${size})
  add_custom_command(
    OUTPUT ${dir}/qortavo.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${TAVO_RSVG_CONVERT} --width=${size} --height=${size} --keep-aspect-ratio
            --output=${dir}/qortavo.png ${tavo_packaging}/icons/qortavo.svg
    DEPENDS ${tavo_packaging}/icons/qortavo.svg
    VERBATIM)
  list(APPEND tavo_install_files ${dir}/qortavo.png)
endforeach()

# Manual pages and the change log carry the version of the project; they are installed
# compressed with gzip's best level and without a time stamp, as Debian expects, and the same
# files serve `make install`.
foreach(source IN ITEMS man/qortavo-server.1 man/qortavo-controller.1 changelog)
  set(output ${tavo_generated}/${source})
  configure_file(${tavo_packaging}/${source}.in ${output} @ONLY)
  add_custom_command(
    OUTPUT ${output}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${output} ${output}.plain
    COMMAND ${TAVO_GZIP} -9nf ${output}.plain
    COMMAND ${CMAKE_COMMAND} -E rename ${output}.plain.gz ${output}.gz
    DEPENDS ${output}
    VERBATIM)
  list(APPEND tavo_install_files ${output}.gz)
endforeach()
add_custom_target(install_files ALL DEPENDS ${tavo_install_files})

# Programs. install(TARGETS) cannot rename, so the stripping it would do for a package is
# done here in the same way.
foreach(program IN ITEMS server controller)
  install(PROGRAMS $<TARGET_FILE:${program}> DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME qortavo-${program})
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                      --remove-section=.note --strip-unneeded
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/qortavo-${program}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endforeach()

install(FILES ${tavo_generated}/man/qortavo-server.1.gz ${tavo_generated}/man/qortavo-controller.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${tavo_packaging}/desktop/qortavo-server.desktop
              ${tavo_packaging}/desktop/qortavo-controller.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${tavo_packaging}/icons/qortavo.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size IN LISTS TAVO_ICON_SIZES)
  install(FILES ${tavo_generated}/icons/${size}x${size}/qortavo.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${tavo_packaging}/copyright
              ${tavo_generated}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TAVO_PACKAGE_NAME})

# The units name the program by its full path, and that path is only known when installing:
# `make install` puts it under /usr/local, the package under /usr, `cmake --install --prefix`
# anywhere. So the units are written at install time from their templates.
# systemd looks for user units in lib/systemd/user below both /usr and /usr/local.
foreach(unit IN ITEMS qortavo-server.service qortavo-server-headless.service)
  install(CODE "
    set(TAVO_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${tavo_packaging}/systemd/${unit}.in\"
                   \"${tavo_generated}/systemd/${unit}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\" TYPE FILE
         FILES \"${tavo_generated}/systemd/${unit}\")")
endforeach()
