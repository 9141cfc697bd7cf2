# Writes OUT: a C++ file with every asset named in FILES (path|type|file,
# separated by ';' escaped as '^') as a byte array, found by its path.
string(REPLACE "^" ";" entries "${FILES}")
set(body "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 path)
  list(GET parts 1 type)
  list(GET parts 2 file)
  file(READ "${file}" hex HEX)
  file(SIZE "${file}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(APPEND body "const unsigned char kAsset${index}[] = {${hex}0};\n")
  string(APPEND table "    {\"${path}\", \"${type}\", kAsset${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
  "// Made by tools/console/embed.cmake from the console's page and its vendored chart library.\n"
  "#include \"console_assets.h\"\n\nnamespace brenikctl {\nnamespace {\n${body}}  // namespace\n\n"
  "const std::vector<ConsoleAsset>& ConsoleAssets() {\n  static const std::vector<ConsoleAsset> assets = {\n${table}  };\n"
  "  return assets;\n}\n\n}  // namespace brenikctl\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
