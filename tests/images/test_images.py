import pytest

from orvia_core.utils import images

DIGEST = "sha256:" + "ab" * 32


def test_constants():
    assert images.IMAGES == (
        "orviainc/control-relay", "orviainc/sensing-relay", "orviainc/policy-relay",
        "orviainc/world-host", "orviainc/sensing-host", "orviainc/policy-host",
        "orviainc/learning-host", "orviainc/record-host", "orviainc/job-hub",
        "orviainc/model-base")
    assert (images.PROD_TAG, images.STAGING_TAG, images.TEST_TAG) == ("latest", "stg", "test")


@pytest.mark.parametrize("env_value, env, expected", [
    (None, None, "test"),
    ("", None, "test"),
    ("stg", None, "stg"),
    (" odd Tag ", None, " odd Tag "),
    ("stg", "anything", "test"),
    ("stg", {}, "test"),
])
def test_get_tag(monkeypatch, env_value, env, expected):
    if env_value is None:
        monkeypatch.delenv("ORVIA_IMAGE_TAG", raising=False)
    else:
        monkeypatch.setenv("ORVIA_IMAGE_TAG", env_value)
    assert images.get_tag(env) == expected
    if env is None:
        assert images.get_tag() == expected


@pytest.mark.parametrize("ref, expected", [
    ("redis", ("redis", "latest")),
    ("redis:7.2", ("redis", "7.2")),
    ("docker.io/library/redis:7", ("redis", "7")),
    ("library/redis", ("redis", "latest")),
    ("library/library/redis", ("library/redis", "latest")),
    ("index.docker.io/orviainc/job-hub:1", ("orviainc/job-hub", "1")),
    ("registry-1.docker.io/library/ubuntu", ("ubuntu", "latest")),
    ("docker.io/index.docker.io/x:1", ("index.docker.io/x", "1")),
    ("Docker.io/library/redis", ("Docker.io/library/redis", "latest")),
    ("localhost:5000/team/app", ("localhost:5000/team/app", "latest")),
    ("localhost:5000/team/app:2.1", ("localhost:5000/team/app", "2.1")),
    ("app:", ("app", "")),
    ("app@" + DIGEST, ("app@sha256", "ab" * 32)),
    ("", ("", "latest")),
    ("ünï/cödé:tåg", ("ünï/cödé", "tåg")),
])
def test_split_ref(ref, expected):
    assert images.split_ref(ref) == expected


@pytest.mark.parametrize("attrs, ref, expected", [
    ({}, "redis", None),
    ({"RepoDigests": None}, "redis", None),
    ({"RepoDigests": []}, "redis", None),
    ({"RepoDigests": ["docker.io/library/redis@" + DIGEST]}, "redis:7", DIGEST),
    ({"RepoDigests": ["other/app@sha256:1", "redis@sha256:first", "redis@sha256:second"]},
     "redis", "sha256:first"),
    ({"RepoDigests": ["no-at-sign", "orviainc/job-hub@sha256:9"]}, "orviainc/job-hub:test", "sha256:9"),
    ({"RepoDigests": ["orviainc/other@sha256:1"]}, "orviainc/job-hub", None),
    ({"RepoDigests": ["redis@"]}, "redis", ""),
])
def test_repo_digest(attrs, ref, expected):
    assert images.repo_digest(attrs, ref) == expected


def test_wrong_types_raise():
    with pytest.raises(TypeError):
        images.split_ref(None)
    with pytest.raises(TypeError):
        images.repo_digest({"RepoDigests": [1]}, "redis")
