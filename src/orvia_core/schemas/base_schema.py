"""The validated-record base class shared by the platform's documents."""
from pydantic import BaseModel, ConfigDict


class BaseSchema(BaseModel):
    model_config = ConfigDict(extra="ignore", populate_by_name=True)
