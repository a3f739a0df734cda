# Writes OUT, javac's argument file: -cp with the classpath that Maven
# wrote to CLASSPATH_FILE, and EXTRA after it.
#   cmake -DCLASSPATH_FILE=... -DEXTRA=... -DOUT=... -P classpath.cmake
file(READ "${CLASSPATH_FILE}" classpath)
string(STRIP "${classpath}" classpath)
file(WRITE "${OUT}" "-cp\n\"${classpath}:${EXTRA}\"\n")
