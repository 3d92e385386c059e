# The QBXShareClient window. The dialog support lives with the server's window.
add_library(qbxshare_client_window STATIC QBXShareClientDlg.cpp IPAddressEdit.cpp)
target_include_directories(qbxshare_client_window PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(qbxshare_client_window PUBLIC qbxshare_client_logic qbxshare_dialog_support)

qt_add_executable(QBXShareClient QBXShareClientApp.cpp)
target_link_libraries(QBXShareClient PRIVATE qbxshare_client_window)

install(TARGETS QBXShareClient RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES QBXShareClient.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES QBXShareClient.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
