# This program's identity and the peers it has paired with (OpenSSL's
# libcrypto; the QBX library only for the words of OpenSSL's errors).
find_package(OpenSSL 3 REQUIRED)
add_library(qbxshare_identity STATIC
    ${CMAKE_CURRENT_LIST_DIR}/Identity.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PinStore.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PrivateFile.cpp
)
target_include_directories(qbxshare_identity PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qbxshare_identity PUBLIC OpenSSL::Crypto PRIVATE qbx)
set_target_properties(qbxshare_identity PROPERTIES AUTOMOC OFF POSITION_INDEPENDENT_CODE ON)
