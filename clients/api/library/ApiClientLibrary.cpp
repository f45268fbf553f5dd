// qor_api_client is made of the static library of its area: the target's
// linker options pull the export objects in and leave exactly the 61 exports
// visible (qor_api_client.map).
