// qor_remote_client is made of the static library of its area: the target's
// linker options pull the export objects in and leave exactly the four
// exports visible (qor_remote_client.map).
