# Checks that the shared library exports exactly the library's own interface:
#   - every function and object the library's code defines with external linkage, as the archive
#     built from the same sources shows it, and every vtable and type information of its classes, is
#     exported, so that a class or function added to an installed header without a pattern in
#     lib/bootenv.map fails here (inline functions and variables, which every caller that uses them
#     emits itself, may be exported or not);
#   - nothing else is: no instance of the C++ runtime's templates, nothing the archive lacks.
#   cmake -DNM=<nm> -DARCHIVE=<libbootenv.a> -DSHARED=<libbootenv.so> -P check-exports.cmake
# Symbols of the C++ runtime, by their mangled names: the std and __gnu_cxx namespaces (std::
# abbreviated St, Sa, Sb, Ss, Si, So, Sd), with the vtable, typeinfo and guard variable prefixes.
cmake_minimum_required(VERSION 3.16)
set(runtime "^_Z(T[VIST]|GV|TH|TW)?Z?N?[rVK]*(S[tabsiod]|9__gnu_cxx|10__cxxabiv1)|^DW\\.ref\\.|^__")

# The defined external symbols of FILE as "name;type" pairs in out_names and out_types, with the
# demangled names in out_shown. DYNAMIC reads the dynamic symbol table.
function(defined_symbols file dynamic out_names out_types out_shown)
  set(args -P -g --defined-only)
  if(dynamic)
    list(APPEND args -D)
  endif()
  foreach(demangle "" "-C")
    execute_process(COMMAND ${NM} ${args} ${demangle} ${file}
                    OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${NM} ${file} failed: ${errors}")
    endif()
    string(REPLACE ";" "\\;" listing "${listing}")
    string(REPLACE "\n" ";" lines "${listing}")
    set(list${demangle})
    foreach(line IN LISTS lines)
      # "name type value size"; an archive lists "member.o[...]:" headers and empty lines too. A
      # demangled name may hold spaces: the type is the third field from the end (the size may be
      # absent), so split from the right.
      if(line MATCHES "^(.+) ([A-Za-z]) [0-9a-fA-F]+( [0-9a-fA-F]*)?$")
        list(APPEND list${demangle} "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}")
      endif()
    endforeach()
  endforeach()
  set(names)
  set(types)
  set(shown)
  list(LENGTH list count)
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      list(GET list ${i} entry)
      list(GET list-C ${i} entry_shown)
      string(REGEX REPLACE "\\|[A-Za-z]$" "" name "${entry}")
      string(REGEX REPLACE "^.*\\|" "" type "${entry}")
      string(REGEX REPLACE "\\|[A-Za-z]$" "" name_shown "${entry_shown}")
      list(APPEND names "${name}")
      list(APPEND types "${type}")
      list(APPEND shown "${name_shown}")
    endforeach()
  endif()
  set(${out_names} "${names}" PARENT_SCOPE)
  set(${out_types} "${types}" PARENT_SCOPE)
  set(${out_shown} "${shown}" PARENT_SCOPE)
endfunction()

defined_symbols(${ARCHIVE} FALSE archive_names archive_types archive_shown)
defined_symbols(${SHARED} TRUE shared_names shared_types shared_shown)
if(NOT archive_names OR NOT shared_names)
  message(FATAL_ERROR "no symbols read from ${ARCHIVE} or ${SHARED}")
endif()

set(missing)
set(own)
list(LENGTH archive_names count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET archive_names ${i} name)
  if(name MATCHES "${runtime}")
    continue()
  endif()
  list(APPEND own "${name}")
  list(GET archive_types ${i} type)
  if((type MATCHES "^[TDRB]$" OR name MATCHES "^_ZT[VIS]") AND NOT name IN_LIST shared_names)
    list(GET archive_shown ${i} shown)
    list(APPEND missing "${shown}")
  endif()
endforeach()

set(extra)
list(LENGTH shared_names count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET shared_names ${i} name)
  if(name MATCHES "${runtime}" OR NOT name IN_LIST own)
    list(GET shared_shown ${i} shown)
    list(APPEND extra "${shown}")
  endif()
endforeach()

list(REMOVE_DUPLICATES missing)
list(REMOVE_DUPLICATES own)
if(missing OR extra)
  set(report "The shared library's exports differ from the library's own symbols.")
  if(missing)
    string(REPLACE ";" "\n  " missing "${missing}")
    string(APPEND report "\nDefined by the library but not exported (add a pattern to lib/bootenv.map, "
                         "or give the symbol internal linkage):\n  ${missing}")
  endif()
  if(extra)
    string(REPLACE ";" "\n  " extra "${extra}")
    string(APPEND report "\nExported but not the library's own:\n  ${extra}")
  endif()
  message(FATAL_ERROR "${report}")
endif()
list(LENGTH own count)
message(STATUS "the shared library exports the library's ${count} own symbols and nothing else")
