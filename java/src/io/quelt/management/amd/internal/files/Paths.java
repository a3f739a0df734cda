package io.quelt.management.amd.internal.files;

/** The host's paths that the readers read, each named once. */
public final class Paths {
    /** The amdgpu driver's module directory. */
    public static final String MODULE = "/sys/module/amdgpu";
    /** The driver directory, whose entries are the devices bound to amdgpu. */
    public static final String DRIVER = MODULE + "/drivers/pci:amdgpu";
    /** Where the driver directory lies: the module's drivers. */
    public static final String MODULE_DRIVERS = MODULE + "/drivers";
    /** The directory of all device nodes. */
    public static final String DEV = "/dev";
    /** The directory of the GPUs' card and render nodes. */
    public static final String DRI = DEV + "/dri";
    /** The AMD compute device node. */
    public static final String KFD = DEV + "/kfd";
    /** Where the kernel says which device /dev/kfd is. */
    public static final String KFD_SYSFS_DEV = "/sys/class/kfd/kfd/dev";
    /** The kernel's list of device majors and their drivers. */
    public static final String PROC_DEVICES = "/proc/devices";
    /** Where the kernel puts platform devices, among them the GPUs' partition devices. */
    public static final String PLATFORM = "/sys/devices/platform";
    /** The KFD topology's nodes. */
    public static final String KFD_NODES = "/sys/class/kfd/kfd/topology/nodes";

    private Paths() {}
}
