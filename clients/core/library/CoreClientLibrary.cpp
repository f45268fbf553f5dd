// qor_core_client is made of the static library of its area: the target's
// linker options pull the export objects in and leave exactly the two exports
// visible (qor_core_client.map).
