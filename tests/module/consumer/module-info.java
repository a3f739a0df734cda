module consumer {
    requires io.quelt.management.amd;
}
