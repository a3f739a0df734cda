# cmake -DFILE=PATH -P sha256.cmake: writes PATH.sha256, the SHA-256 of PATH
# in hex and a line feed, which the loader checks the extracted copy against.
file(SHA256 "${FILE}" _sha256)
file(WRITE "${FILE}.sha256" "${_sha256}\n")
