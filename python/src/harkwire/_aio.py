"""A capture and a share from asyncio: the same Capture and Share, their waits run on threads of their
own so that the event loop never blocks."""

from __future__ import annotations

import asyncio
import concurrent.futures
import functools
from typing import TYPE_CHECKING, Any, AsyncIterator, Awaitable, Callable, Generic, List, Mapping, Optional, TypeVar, Union

from ._capture import Capture, capture, numpy_module
from ._command import Mode
from ._program import PathLike
from ._run import ProgramRun, StopMethod, TargetCallback
from ._share import Share, share
from ._trail import Format, Source

if TYPE_CHECKING:
    from ._capture import Block

T = TypeVar("T")
S = TypeVar("S", bound=ProgramRun)
A = TypeVar("A", bound="AsyncRun[Any]")


class AsyncRun(Generic[S]):
    """What an AsyncCapture and an AsyncShare have in common."""

    def __init__(self, sync: S) -> None:
        self.sync = sync
        """The Capture or Share underneath, for use from threads."""
        # Its own threads: a read that waits for samples must not hold up a stop, nor take the
        # loop's default executor from the caller.
        self._executor = concurrent.futures.ThreadPoolExecutor(max_workers=4, thread_name_prefix="harkwire-aio")

    def _run(self, call: Callable[[], T]) -> "asyncio.Future[T]":
        loop = asyncio.get_running_loop()
        if self.sync.ended:
            # Nothing waits once harkwire has ended: the rest is read here, the threads are gone.
            future: "asyncio.Future[T]" = loop.create_future()
            try:
                future.set_result(call())
            except Exception as error:
                future.set_exception(error)
            return future
        return loop.run_in_executor(self._executor, call)

    @property
    def trail(self) -> List[str]:
        return self.sync.trail

    @property
    def child_pid(self) -> int:
        return self.sync.child_pid

    @property
    def target(self) -> Optional[int]:
        return self.sync.target

    @property
    def exit_code(self) -> Optional[int]:
        return self.sync.exit_code

    async def stop(self) -> int:
        try:
            return await self._run(self.sync.stop)
        finally:
            self._executor.shutdown(wait=False)

    async def __aenter__(self: A) -> A:
        return self

    async def __aexit__(self, kind: object, error: object, tb: object) -> None:
        try:
            await self._run(functools.partial(self.sync.__exit__, kind, error, tb))
        finally:
            self._executor.shutdown(wait=False)


class AsyncCapture(AsyncRun[Capture]):
    """A running capture for asyncio: ``async with``, ``await c.format``, ``await c.read(n)``,
    ``async for block in c.blocks(n)``, ``await c.stop()``."""

    @property
    def format(self) -> Awaitable[Format]:
        """Awaits the FORMAT line; raises the failure when harkwire ended without one."""
        return self._run(lambda: self.sync.format)

    async def read(self, frames: int) -> bytes:
        return await self._run(functools.partial(self.sync.read, frames))

    def blocks(self, frames: int) -> "AsyncIterator[Block]":
        """As Capture.blocks(), as an async iterator. Needs numpy."""
        numpy = numpy_module()
        return self._blocks(numpy, frames)

    async def _blocks(self, numpy: object, frames: int) -> "AsyncIterator[Block]":
        channels = (await self.format).channels
        while True:
            block = await self._run(functools.partial(self.sync._next_block, numpy, frames, channels))
            if block is None:
                return
            yield block

    async def close(self) -> None:
        try:
            await self._run(self.sync.close)
        finally:
            self._executor.shutdown(wait=False)


class AsyncShare(AsyncRun[Share]):
    """A running share for asyncio: ``async with``, ``await s.ready()``, ``await s.wait()``,
    ``await s.stop()``."""

    async def ready(self, timeout: Optional[float] = None) -> Source:
        return await self._run(functools.partial(self.sync.ready, timeout))

    async def wait(self, timeout: Optional[float] = None) -> int:
        return await self._run(functools.partial(self.sync.wait, timeout))


def capture_async(target: Union[int, str], mode: Mode = "include", *, program: Optional[PathLike] = None,
                  env: Optional[Mapping[str, str]] = None, stop_method: Optional[StopMethod] = None,
                  on_trail: Optional[Callable[[str], None]] = None, on_target: Optional[TargetCallback] = None,
                  on_gone: Optional[TargetCallback] = None, follow: bool = True, keep_time: Optional[bool] = None,
                  list_program: Optional[PathLike] = None, app_program: Optional[PathLike] = None) -> AsyncCapture:
    """capture() for asyncio: the same arguments, an AsyncCapture. The callbacks run on the
    capture's threads: hand their news to the loop with ``loop.call_soon_threadsafe``."""
    return AsyncCapture(capture(target, mode, program=program, env=env, stop_method=stop_method, on_trail=on_trail,
                                on_target=on_target, on_gone=on_gone, follow=follow, keep_time=keep_time,
                                list_program=list_program, app_program=app_program))


def share_async(target: Union[int, str], *, mode: Mode = "include", label: str, follow: bool = True,
                app_program: Optional[PathLike] = None, env: Optional[Mapping[str, str]] = None,
                on_trail: Optional[Callable[[str], None]] = None, on_target: Optional[TargetCallback] = None,
                on_gone: Optional[TargetCallback] = None) -> AsyncShare:
    """share() for asyncio: the same arguments, an AsyncShare. The callbacks run on the share's
    threads: hand their news to the loop with ``loop.call_soon_threadsafe``."""
    return AsyncShare(share(target, mode=mode, label=label, follow=follow, app_program=app_program, env=env,
                            on_trail=on_trail, on_target=on_target, on_gone=on_gone))
