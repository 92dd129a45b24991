# What `cmake --install` puts on a system and the Debian package CPack makes
# of it (scripts/package; scripts/package-check installs and tries it):
#
#   /usr/bin/cardrecovery, /usr/bin/cardrecovery-cli
#   /usr/share/applications/com.velmora.cardrecovery.desktop
#   /usr/share/metainfo/com.velmora.cardrecovery.metainfo.xml
#   /usr/share/icons/hicolor/{scalable,NxN}/apps/com.velmora.cardrecovery.{svg,png}
#   /usr/share/man/man1/cardrecovery.1.gz, cardrecovery-cli.1.gz
#   /usr/share/bash-completion/completions/cardrecovery-cli
#   /usr/share/doc/cardrecovery/{copyright,changelog.gz}
#
# The version is the project's (project(VERSION) in the top CMakeLists.txt);
# CR_RELEASE_DATE dates it in the manual pages, the AppStream release and the
# package's changelog.

include(GNUInstallDirs)

set(CR_APP_ID "com.velmora.cardrecovery")
set(CR_PACKAGING_DIR "${CMAKE_SOURCE_DIR}/packaging")
set(CR_PACKAGING_OUT "${CMAKE_BINARY_DIR}/packaging")
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The changelog's date line wants RFC 2822.
execute_process(COMMAND date -u -R -d "${CR_RELEASE_DATE} 12:00"
                OUTPUT_VARIABLE CR_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE date_result)
if(NOT date_result EQUAL 0)
  message(FATAL_ERROR "CR_RELEASE_DATE '${CR_RELEASE_DATE}' is no YYYY-MM-DD date")
endif()

configure_file("${CR_PACKAGING_DIR}/${CR_APP_ID}.metainfo.xml.in" "${CR_PACKAGING_OUT}/${CR_APP_ID}.metainfo.xml" @ONLY)
configure_file("${CR_PACKAGING_DIR}/changelog.in" "${CR_PACKAGING_OUT}/changelog" @ONLY)

# Manual pages and the changelog go compressed, without a time stamp in the
# gzip header, so that the same sources give the same package.
set(packaging_outputs "")
function(cr_gzip_file in out)
  add_custom_command(OUTPUT "${out}"
                     COMMAND sh -c "gzip -n -9 -c \"$0\" > \"$1\"" "${in}" "${out}"
                     DEPENDS "${in}" VERBATIM)
  set(packaging_outputs ${packaging_outputs} "${out}" PARENT_SCOPE)
endfunction()

foreach(page cardrecovery cardrecovery-cli)
  configure_file("${CR_PACKAGING_DIR}/man/${page}.1.in" "${CR_PACKAGING_OUT}/man/${page}.1" @ONLY)
  cr_gzip_file("${CR_PACKAGING_OUT}/man/${page}.1" "${CR_PACKAGING_OUT}/man/${page}.1.gz")
endforeach()
cr_gzip_file("${CR_PACKAGING_OUT}/changelog" "${CR_PACKAGING_OUT}/changelog.gz")

# The icon is drawn once as SVG; the hicolor theme's bitmap sizes are
# rendered from it.
set(CR_ICON_SVG "${CR_PACKAGING_DIR}/icons/${CR_APP_ID}.svg")
set(CR_ICON_SIZES 16 22 24 32 48 64 128 256)
find_program(RSVG_CONVERT rsvg-convert)
if(RSVG_CONVERT)
  foreach(size IN LISTS CR_ICON_SIZES)
    set(png "${CR_PACKAGING_OUT}/icons/${size}x${size}/${CR_APP_ID}.png")
    add_custom_command(OUTPUT "${png}"
                       COMMAND "${CMAKE_COMMAND}" -E make_directory "${CR_PACKAGING_OUT}/icons/${size}x${size}"
                       COMMAND "${RSVG_CONVERT}" -w ${size} -h ${size} -o "${png}" "${CR_ICON_SVG}"
                       DEPENDS "${CR_ICON_SVG}" VERBATIM)
    list(APPEND packaging_outputs "${png}")
  endforeach()
else()
  message(STATUS "rsvg-convert not found (librsvg2-bin): the icon is installed as SVG only")
endif()

add_custom_target(cr_package_files ALL DEPENDS ${packaging_outputs})

# --- install rules -------------------------------------------------------------

install(TARGETS cardrecovery-cli RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
set(pages cardrecovery-cli)
if(TARGET cardrecovery)
  install(TARGETS cardrecovery RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(FILES "${CR_PACKAGING_DIR}/${CR_APP_ID}.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
  install(FILES "${CR_PACKAGING_OUT}/${CR_APP_ID}.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
  install(FILES "${CR_ICON_SVG}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
  if(RSVG_CONVERT)
    foreach(size IN LISTS CR_ICON_SIZES)
      install(FILES "${CR_PACKAGING_OUT}/icons/${size}x${size}/${CR_APP_ID}.png"
              DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps")
    endforeach()
  endif()
  list(APPEND pages cardrecovery)
endif()
foreach(page IN LISTS pages)
  install(FILES "${CR_PACKAGING_OUT}/man/${page}.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endforeach()
install(FILES "${CR_PACKAGING_DIR}/completion/cardrecovery-cli"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")
install(FILES "${CR_PACKAGING_DIR}/copyright" "${CR_PACKAGING_OUT}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# --- the Debian package ----------------------------------------------------------

# `cpack` installs what is built and builds nothing itself: scripts/package
# and scripts/package-check build the programs and cr_package_files first, so
# packaging a test tree does not build its tests and benchmarks too.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "cardrecovery")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "Velmora <support@cardrecovery.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "get deleted and lost files back from memory cards and disks")
set(CPACK_PACKAGE_DESCRIPTION
    "Card Recovery gets deleted and lost files back from memory cards, USB sticks,
disks and disk images (raw, E01, VMDK, VHD, VHDX, QCOW2). It reads the medium
sector by sector and never writes to it, rebuilds FAT12, FAT16, FAT32, exFAT
and NTFS directory trees with their deleted and orphaned entries, finds lost
partitions, carves files that no file system references any more by their
content, and saves what it found to another drive with names, times and
attributes.

The package holds the desktop program cardrecovery (Qt 6) and the command
line cardrecovery-cli for scripts.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")  # cardrecovery_<version>_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The libraries come from the binaries (dpkg-shlibdeps); Qt's platform
# plugins are no library the programs link, yet without them no window opens.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
# TIFF and WebP in the preview; xdg-email for the crash report and
# xdg-open for "open folder"; ldmtool names the mount points of dynamic volumes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-image-formats-plugins, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "ldmtool")
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}/package")
include(CPack)
