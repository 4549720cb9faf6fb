# cmake -DIN=proto -DOUT=copy -P strip_gogoproto.cmake: copies a proto
# without gogoproto's import, its option statements and its field options.
file(READ ${IN} text)
string(REGEX REPLACE "import weak \"gogoproto/gogo.proto\";" "" text "${text}")
string(REGEX REPLACE "option \\(gogoproto\\.[a-z_]+\\) = [^;]*;" "" text "${text}")
string(REGEX REPLACE " *\\[\\(gogoproto\\.[^]]*\\]" "" text "${text}")
file(WRITE ${OUT} "${text}")
