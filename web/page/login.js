// The login page's script: the only script served without a session, so it
// holds nothing but the form's handling.
"use strict";

function StartLoginPage() {
  const form = document.getElementById("login");
  const message = document.getElementById("login-message");
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    message.textContent = "";
    const button = form.querySelector("button");
    button.disabled = true;
    try {
      const response = await fetch("/login", {
        method: "POST", credentials: "same-origin", body: new URLSearchParams(new FormData(form))});
      if (response.status === 204) {
        window.location.assign("/");
        return;
      }
      message.textContent = response.status === 401 ? "Wrong user or password."
                                                    : "The server answered " + response.status + ".";
    } catch (error) {
      message.textContent = "The server does not answer.";
    } finally {
      button.disabled = false;
    }
  });
}

StartLoginPage();
