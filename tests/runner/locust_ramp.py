# A Locust master's shape for qor-run workers: 1 user, then 20, then 5,
# then the end. Each step is dealt in one spawn message.
from locust import LoadTestShape, User, task


class QorUser(User):
    @task
    def nothing(self):
        pass


class RampUpAndDown(LoadTestShape):
    steps = [(3, 1), (7, 20), (11, 5)]

    def tick(self):
        run_time = self.get_run_time()
        for until, users in self.steps:
            if run_time < until:
                return users, 100
        return None
