# The QBXShareServer window and what both windows share. The client's window
# links qbxshare_dialog_support too.
add_library(qbxshare_dialog_support STATIC DialogSupport.cpp AboutDlg.cpp)
target_include_directories(qbxshare_dialog_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(qbxshare_dialog_support PUBLIC qbx Qt6::Widgets)

add_library(qbxshare_server_window STATIC QBXShareServerDlg.cpp)
target_link_libraries(qbxshare_server_window PUBLIC qbxshare_server_logic qbxshare_dialog_support)

qt_add_executable(QBXShareServer QBXShareServerApp.cpp)
target_link_libraries(QBXShareServer PRIVATE qbxshare_server_window)

install(TARGETS QBXShareServer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES QBXShareServer.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES QBXShareServer.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
