# The containerd API the LAN image registry reads (the images and content
# services), generated at build time from the protos that Debian's
# golang-github-containerd-containerd-dev installs. gogoproto is a Go-only
# extension with no C++ generator: its import and options are stripped from
# copies in the build folder before protoc runs. Neither the copies nor the
# generated code leave the build folder.
set(TLVN_CONTAINERD_PROTO_ROOT /usr/share/gocode/src CACHE PATH "Root under which the containerd API protos lie")
find_program(TLVN_PROTOC protoc REQUIRED)
find_program(TLVN_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

set(_ctrd_api github.com/containerd/containerd/api)
set(_ctrd_protos
  ${_ctrd_api}/types/descriptor.proto
  ${_ctrd_api}/services/images/v1/images.proto
  ${_ctrd_api}/services/content/v1/content.proto)
set(_ctrd_out ${CMAKE_BINARY_DIR}/generated/containerd)

set(_ctrd_sources)
set(_ctrd_stripped)
foreach(proto IN LISTS _ctrd_protos)
  set(copy ${_ctrd_out}/${proto})
  add_custom_command(OUTPUT ${copy}
    COMMAND ${CMAKE_COMMAND} -DIN=${TLVN_CONTAINERD_PROTO_ROOT}/${proto} -DOUT=${copy}
            -P ${PROJECT_SOURCE_DIR}/cmake/strip_gogoproto.cmake
    DEPENDS ${TLVN_CONTAINERD_PROTO_ROOT}/${proto} ${PROJECT_SOURCE_DIR}/cmake/strip_gogoproto.cmake
    COMMENT "Stripping gogoproto from ${proto}" VERBATIM)
  list(APPEND _ctrd_stripped ${copy})
  string(REGEX REPLACE "\\.proto$" "" stem ${_ctrd_out}/${proto})
  list(APPEND _ctrd_sources ${stem}.pb.cc)
  if(NOT proto MATCHES "types/")
    list(APPEND _ctrd_sources ${stem}.grpc.pb.cc)
  endif()
endforeach()

add_custom_command(OUTPUT ${_ctrd_sources}
  COMMAND ${TLVN_PROTOC} -I ${_ctrd_out} --cpp_out=${_ctrd_out} --grpc_out=${_ctrd_out}
          --plugin=protoc-gen-grpc=${TLVN_GRPC_CPP_PLUGIN} ${_ctrd_protos}
  WORKING_DIRECTORY ${_ctrd_out}
  DEPENDS ${_ctrd_stripped}
  COMMENT "Generating the containerd API" VERBATIM)

# Generated code: no unity batches, no project warnings. Its users link it
# privately: the generated headers' folder and gRPC's flags reach only the
# files that speak gRPC, not every unit above the gateway (their commands, and
# so their cached objects, stay as they were).
add_library(tlvn_containerd_api STATIC ${_ctrd_sources})
target_include_directories(tlvn_containerd_api SYSTEM PUBLIC ${_ctrd_out})
target_link_libraries(tlvn_containerd_api PUBLIC ${GRPCPP_LINK_LIBRARIES})
target_compile_options(tlvn_containerd_api PRIVATE -w)
