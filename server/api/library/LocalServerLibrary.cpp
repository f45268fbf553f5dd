// qor_local_server is made of the static libraries it links: the start and
// stop exports (server/api/exports) and the allocator exports
// (server/foundation/memory). The target's linker options pull those objects
// in and leave exactly the seven exports visible (qor_local_server.map).
