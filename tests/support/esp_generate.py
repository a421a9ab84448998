"""What the fake esp-generate writes: the cargo project the template makes for a chip.

The files follow the template's layout and contents closely enough for korl's readers (the
package name, the toolchain channel, the build target, the esp-hal dependency and its chip
feature, defmt when asked for), and the Rust sources are the template's hello-world loop.
"""
import os
import sys

TARGETS = {
    "esp32": "xtensa-esp32-none-elf",
    "esp32s2": "xtensa-esp32s2-none-elf",
    "esp32s3": "xtensa-esp32s3-none-elf",
    "esp32c2": "riscv32imc-unknown-none-elf",
    "esp32c3": "riscv32imc-unknown-none-elf",
    "esp32c5": "riscv32imac-unknown-none-elf",
    "esp32c6": "riscv32imac-unknown-none-elf",
    "esp32c61": "riscv32imac-unknown-none-elf",
    "esp32h2": "riscv32imac-unknown-none-elf",
}


def parse(args):
    """The chip, the options, the output folder and the name of an esp-generate command line."""
    chip, options, output, rest = None, [], None, []
    i = 0
    while i < len(args):
        arg = args[i]
        if arg == "--chip":
            chip = args[i + 1]
            i += 2
        elif arg == "--option":
            options.append(args[i + 1])
            i += 2
        elif arg == "--output-path":
            output = args[i + 1]
            i += 2
        elif arg.startswith("--"):
            i += 1
        else:
            rest.append(arg)
            i += 1
    return chip, options, output or os.getcwd(), rest[0] if rest else None


def cargo_toml(name, chip, options):
    defmt = "defmt" in options
    unstable = ', "unstable"' if "unstable-hal" in options else ""
    printer = "defmt-espflash" if defmt else "log-04"
    lines = [
        "[package]",
        'edition      = "2024"',
        f'name         = "{name}"',
        'rust-version = "1.88"',
        'version      = "0.1.0"',
        "",
        "[[bin]]",
        f'name = "{name}"',
        'path = "./src/bin/main.rs"',
        "",
        "[dependencies]",
        f'esp-hal = {{ version = "~1.0", features = ["{chip}"{unstable}] }}',
        "",
        f'esp-bootloader-esp-idf = {{ version = "0.4.0", features = ["{chip}"] }}',
        'critical-section = "1.2.0"',
    ]
    if defmt:
        lines += ['defmt = "1.0.1"']
    else:
        lines += ['log = "0.4.27"']
    lines += [
        f'esp-println = {{ version = "0.16.1", features = ["{chip}", "{printer}"] }}',
        "",
        "[profile.dev]",
        "# Rust debug is too slow.",
        "# For debug builds always builds with some optimization",
        'opt-level = "s"',
        "",
        "[profile.release]",
        "codegen-units    = 1     # LLVM can perform better optimizations using a single thread",
        "debug            = 2",
        "debug-assertions = false",
        "incremental      = false",
        "lto              = 'fat'",
        "opt-level        = 's'",
        "overflow-checks  = false",
    ]
    return "\n".join(lines) + "\n"


def cargo_config(chip, target, options):
    env = '[env]\nDEFMT_LOG="info"\n' if "defmt" in options else "[env]\n"
    log_format = " --log-format defmt" if "defmt" in options else ""
    return (
        f"[target.{target}]\n"
        f'runner = "espflash flash --monitor --chip {chip}{log_format}"\n'
        "\n"
        f"{env}"
        "\n"
        "[build]\n"
        "rustflags = [\n"
        "  # Required to obtain backtraces (e.g. when using the \"esp-backtrace\" crate.)\n"
        "  # NOTE: May negatively impact performance of produced code\n"
        '  "-C", "force-frame-pointers",\n'
        "]\n"
        "\n"
        f'target = "{target}"\n'
        "\n"
        "[unstable]\n"
        'build-std = ["core"]\n'
    )


def toolchain(target):
    if target.startswith("xtensa"):
        return '[toolchain]\nchannel = "esp"\n'
    return (
        "[toolchain]\n"
        'channel    = "stable"\n'
        'components = ["rust-src"]\n'
        f'targets    = ["{target}"]\n'
    )


def main_rs(options):
    defmt = "defmt" in options
    use_log = "use defmt::info;\n" if defmt else "use log::info;\n"
    init = "" if defmt else "    esp_println::logger::init_logger_from_env();\n\n"
    extra_use = "use esp_println as _;\n" if defmt else ""
    return (
        "#![no_std]\n"
        "#![no_main]\n"
        "\n"
        "use esp_hal::clock::CpuClock;\n"
        "use esp_hal::main;\n"
        "use esp_hal::time::{Duration, Instant};\n"
        f"{use_log}{extra_use}"
        "\n"
        "#[panic_handler]\n"
        "fn panic(_: &core::panic::PanicInfo) -> ! {\n"
        "    loop {}\n"
        "}\n"
        "\n"
        "esp_bootloader_esp_idf::esp_app_desc!();\n"
        "\n"
        "#[main]\n"
        "fn main() -> ! {\n"
        f"{init}"
        "    let config = esp_hal::Config::default().with_cpu_clock(CpuClock::max());\n"
        "    let _peripherals = esp_hal::init(config);\n"
        "\n"
        "    loop {\n"
        '        info!("Hello world!");\n'
        "        let delay_start = Instant::now();\n"
        "        while delay_start.elapsed() < Duration::from_millis(500) {}\n"
        "    }\n"
        "}\n"
    )


def files(name, chip, options):
    """The project's files in the order the template writes them."""
    target = TARGETS[chip]
    return [
        ("Cargo.toml", cargo_toml(name, chip, options)),
        (".cargo/config.toml", cargo_config(chip, target, options)),
        ("rust-toolchain.toml", toolchain(target)),
        ("build.rs", "fn main() {\n    println!(\"cargo:rustc-link-arg=-Tlinkall.x\");\n}\n"),
        (".gitignore", "# will have compiled files and executables\ndebug/\ntarget/\n"),
        ("src/lib.rs", "#![no_std]\n"),
        ("src/bin/main.rs", main_rs(options)),
        ("README.md", f"# {name}\n\nGenerated with esp-generate for the {chip}.\n"),
    ]


def generate(args, fail_code):
    """Writes the project and gives the exit code. With a planned failure it stops after the
    first file, as a template run that breaks halfway leaves a partial project behind."""
    chip, options, output, name = parse(args)
    if chip not in TARGETS or not name:
        sys.stderr.write("error: a chip and a project name are required\n")
        return 2
    folder = os.path.join(output, name)
    if os.path.exists(folder):
        sys.stderr.write(f"error: directory {folder} already exists\n")
        return 1
    for rel, text in files(name, chip, options):
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        if fail_code:
            sys.stderr.write(f"error: failed to render {rel}\n")
            return fail_code
    return 0
