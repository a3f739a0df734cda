module reach {
    requires io.quelt.management.amd;
}
