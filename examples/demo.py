"""A tour of what quorvane offers: the package and its submodules."""

import quorvane


def main() -> None:
    print(f"quorvane {quorvane.__version__}")
    print(f"sum_as_string(2**63, 2**63) = {quorvane.sum_as_string(2**63, 2**63)}")
    for name in quorvane.__all__[2:]:
        module = getattr(quorvane, name)
        members = ", ".join(module.__all__) if hasattr(module, "__all__") else "(empty)"
        print(f"  quorvane.{name}: {members}")


if __name__ == "__main__":
    main()
