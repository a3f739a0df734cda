# Writes FILE.sha1 beside each of FILES (a ;-list), as a Maven repository has them:
#   cmake -DFILES=... -P checksums.cmake
foreach(file IN LISTS FILES)
  file(SHA1 "${file}" hash)
  file(WRITE "${file}.sha1" "${hash}")
endforeach()
