# The database layer of the document store: DB, Col, documents and indexing,
# queries. Included from docstore/CMakeLists.txt.
target_sources(docstore PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dir_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/doc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/col.cpp
  ${CMAKE_CURRENT_LIST_DIR}/query.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db.cpp
)
target_link_libraries(docstore PUBLIC quorvel_common)
