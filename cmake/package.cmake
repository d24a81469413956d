# `make package`: a Debian package of what cmake/install.cmake installs, under /usr. The
# version is the project's; the file is named qortavo_<version>_<architecture>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TAVO_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "Qor TAVO")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "room display with clock, countdown and text, driven over the network")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Qor TAVO shows one full-screen picture on a dedicated display in a room:\n"
    "a running clock, a countdown with colour stages that blinks at zero, a free\n"
    "text, a logo or a blank picture, with blink and colour flash effects.\n"
    "\n"
    "qortavo-server owns the screen and takes commands over TCP;\n"
    "qortavo-controller is the operator's window that drives one display and\n"
    "shows a live preview of its picture. A systemd user unit starts the display\n"
    "full screen at log-in and again after a failure; a second unit runs it\n"
    "without a screen.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Qor TAVO developers <packages@qor-tavo.example.org>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://qor-tavo.example.org/")
set(CPACK_DEBIAN_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries come from the programs themselves. At run time the programs also need the
# font that answers "Arial" and the standard icons of their message boxes; xdg-open opens
# the controller's help document.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-liberation2, adwaita-icon-theme")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
include(CPack)
