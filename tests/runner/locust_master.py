# The user class a Locust master deals out to qor-run workers; the master
# itself never runs it.
from locust import User, task


class QorUser(User):
    @task
    def nothing(self):
        pass
