"""The core package version a remote plugin's manifest asks for."""
import os

import pytest

from kit_archives import tar_bytes
from orvia_core.utils import kitloader


def _serve(http_server, dependencies_toml, tables="[orvia]\ntype = \"sim\"\nentrypoint = \"m:C\"\n"):
    manifest = f'[project]\nname = "p"\nversion = "1"\n{dependencies_toml}{tables}'
    http_server.routes["/p.tar.gz"] = (200, {}, tar_bytes({"plugin/pyproject.toml": manifest.encode()}))
    return http_server.url("/p.tar.gz")


@pytest.mark.parametrize("dependencies, version", [
    ("", "latest"),
    ('dependencies = ["numpy==1.26"]\n', "latest"),
    ('dependencies = ["orvia_core==1.4.2"]\n', "1.4.2"),
    ('dependencies = ["numpy", "Orvia-Core === 2.0.0"]\n', "2.0.0"),
    ('dependencies = ["orvia.core == 3.1 ; python_version > \'3.8\'"]\n', "3.1"),
    ('dependencies = ["orvia_core[extra]==1.0"]\n', "1.0"),
    ('dependencies = ["orvia_core"]\n', "latest"),
    ('dependencies = ["orvia_core>=1.0"]\n', "latest"),
    ('dependencies = ["orvia_core~=1.0"]\n', "latest"),
    ('dependencies = ["orvia_core==1.*"]\n', "latest"),
    ('dependencies = ["orvia_core>=1.0,<2"]\n', "latest"),
    ('dependencies = ["orvia_core @ https://files.example/orvia_core-1.0-py3-none-any.whl"]\n', "latest"),
    ('dependencies = ["orvia_core_extras==1.0"]\n', "latest"),
    ('dependencies = [1, 2]\n', "latest"),
    ('dependencies = {orvia_core = "==1.5", numpy = "1.2"}\n', "1.5"),
    ('dependencies = {orvia_core = "2.0"}\n', "2.0"),
    ('dependencies = "orvia_core==1.0"\n', "latest"),
])
async def test_required_version(http_server, temp_root, installer, dependencies, version):
    assert await kitloader.get_orvia_version(_serve(http_server, dependencies)) == version
    assert installer.calls == []  # nothing installed, nothing imported
    [made] = os.listdir(temp_root)
    assert os.listdir(temp_root / made) == ["plugin"]


async def test_manifest_without_plugin_table_raises(http_server, temp_root):
    url = _serve(http_server, 'dependencies = ["orvia_core==1.0"]\n', tables="")
    with pytest.raises(Exception) as err:
        await kitloader.get_orvia_version(url, headers={})
    assert str(err.value) == ("Invalid plugin structure, could not initialize, errors: "
                              "pyproject.toml is missing [orvia] section (also checked [brisklet])")
    assert len(os.listdir(temp_root)) == 1


async def test_bad_url_downloads_nothing(http_server, temp_root):
    with pytest.raises(Exception, match="^Invalid URL, the file must be a .tar.gz file$"):
        await kitloader.get_orvia_version(http_server.url("/p.zip"))
    assert http_server.requests == [] and os.listdir(temp_root) == []
