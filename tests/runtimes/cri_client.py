"""A minimal CRI client, as the kubelet drives containerd: one pod (host
network) and one container in it, given CDI devices either way a kubelet
passes them, run to its end; prints the container's output, then removes
both.

  cri_client.py STUBS SOCKET IMAGE CGROUP_PARENT LOG_DIR (--field|--annotation)
                [--device NAME]... -- COMMAND [ARG...]

STUBS holds api_pb2.py and api_pb2_grpc.py, made from the CRI's api.proto.
Exit status 0 when the container ran (whatever it printed), 1 when the
runtime refused it, with the runtime's message on standard error.
"""
import os
import sys
import time
import uuid


def main(argv):
    stubs, socket, image, parent, logs, how = argv[:6]
    rest = argv[6:]
    devices = []
    while rest and rest[0] == "--device":
        devices.append(rest[1])
        rest = rest[2:]
    if not rest or rest[0] != "--":
        sys.exit(__doc__)
    command = rest[1:]
    sys.path.insert(0, stubs)
    import grpc
    import api_pb2 as api
    import api_pb2_grpc as rpc

    runtime = rpc.RuntimeServiceStub(grpc.insecure_channel("unix://" + socket))
    name = "queltrocm-" + uuid.uuid4().hex[:12]
    pod_config = api.PodSandboxConfig(
        metadata=api.PodSandboxMetadata(name=name, uid=name, namespace="queltrocm"),
        log_directory=logs,
        linux=api.LinuxPodSandboxConfig(
            cgroup_parent=parent,
            security_context=api.LinuxSandboxSecurityContext(
                namespace_options=api.NamespaceOption(network=api.NODE))))
    config = api.ContainerConfig(
        metadata=api.ContainerMetadata(name="probe"),
        image=api.ImageSpec(image=image),
        command=command[:1],
        args=command[1:],
        log_path=name + ".log",
        mounts=[api.Mount(container_path="/host-dri", host_path="/dev/dri", readonly=True)],
        linux=api.LinuxContainerConfig())
    names = ["amd.com/gpu=" + device for device in devices]
    if how == "--field":
        config.CDI_devices.extend(api.CDIDevice(name=n) for n in names)
    elif names:
        config.annotations["cdi.k8s.io/queltrocm"] = ",".join(names)
    pod = None
    container = None
    status = 0
    try:
        pod = runtime.RunPodSandbox(api.RunPodSandboxRequest(config=pod_config)).pod_sandbox_id
        container = runtime.CreateContainer(api.CreateContainerRequest(
            pod_sandbox_id=pod, config=config, sandbox_config=pod_config)).container_id
        runtime.StartContainer(api.StartContainerRequest(container_id=container))
        deadline = time.monotonic() + 60
        while True:
            state = runtime.ContainerStatus(api.ContainerStatusRequest(container_id=container)).status.state
            if state == api.CONTAINER_EXITED or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        # CRI log lines: TIMESTAMP STREAM TAG TEXT.
        with open(os.path.join(logs, name + ".log")) as log:
            for line in log:
                print(line.rstrip("\n").split(" ", 3)[3])
    except grpc.RpcError as error:
        print(error.details(), file=sys.stderr)
        status = 1
    finally:
        if container:
            runtime.RemoveContainer(api.RemoveContainerRequest(container_id=container))
        if pod:
            runtime.StopPodSandbox(api.StopPodSandboxRequest(pod_sandbox_id=pod))
            runtime.RemovePodSandbox(api.RemovePodSandboxRequest(pod_sandbox_id=pod))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
